// tesselwick_app: the desktop application.

#include <string>
#include <vector>

#include "app/shell/app.h"

int main(int argc, char** argv) {
  return tw::shell::app_main(std::vector<std::string>(argv, argv + argc));
}
