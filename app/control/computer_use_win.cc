#include "app/control/computer_use.h"

namespace tw::control {

std::string_view control_client_file_name() {
  return "tesselwickctl.exe";
}

}  // namespace tw::control
