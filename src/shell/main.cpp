#include <cstdio>

int main() {
  std::fputs("corvanthis: the desktop shell is not built into this program\n", stderr);
  return 1;
}
