// Prints the interface's record types (TypeScript) to stdout, or to the file
// named by the one argument.
#include <cstdio>
#include <fstream>

#include "generate.hpp"

int main(int argc, char** argv) {
  const std::string text = zz::tsgen::typescript_records();
  if (argc < 2) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen-ts-records: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
