// Writes the filter catalogue (the JSON that filters_schema answers) to the file named by the
// first argument: to rewrite core/tests/catalogue.golden.json, the copy the core tests compare it
// with and the interface's tests check its translation keys against.

#include <cstdio>
#include <fstream>
#include <string>

#include "core/registry.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dump-catalogue OUT.json\n");
    return 2;
  }
  const std::string json = bw::schemas_json();
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json;
    if (!out.flush()) {
      std::fprintf(stderr, "dump-catalogue: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "dump-catalogue: cannot rename %s to %s\n", tmp.c_str(), path.c_str());
    return 1;
  }
  return 0;
}
