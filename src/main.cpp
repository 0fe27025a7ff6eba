// The program entry. The desktop shell that opens the windows comes with its own change; until then the
// program says so and ends.
#include <cstdio>

int main() {
  std::fputs("Corvella: the desktop shell is not built yet.\n", stderr);
  return 101;
}
