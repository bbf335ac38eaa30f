// keltoagentui: starts the browser terminal on its own, for users who double-click.

#include <iostream>

int main() {
  std::cerr << "keltoagentui: the browser terminal is not available in this build yet\n";
  return 1;
}
