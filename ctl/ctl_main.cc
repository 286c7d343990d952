#include <iostream>

#include "ctl/client.h"
#include "ctl/process_context.h"

int main(int argc, char** argv) {
  tw::ctl::prepare_standard_streams();
  auto arguments = tw::ctl::command_line_arguments(argc, argv);
  if (!arguments) return tw::ctl::report_client_error(std::cerr, arguments.error().message);
  return tw::ctl::ctl_main(std::move(*arguments), tw::ctl::environment_variable, std::cout,
                           std::cerr);
}
