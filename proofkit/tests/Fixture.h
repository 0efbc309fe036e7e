// Small journal files for the tests.
#pragma once
#include <fstream>
#include <string>

namespace proofkit::test {

// Binary mode keeps CR, LF and zero bytes as given; the stream closes on return, so the caller can
// read the path at once.
inline std::string writeJournal(const std::string& dir, const std::string& name,
                                const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

}  // namespace proofkit::test
