#include "bundle/listdir.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/readbuffer.h"
#include "base/sys.h"

namespace mervane {
namespace {

// The record layout getdents64 fills in (linux_dirent64; glibc exposes no
// declaration of it).
struct Dirent64Head {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  // the NUL-terminated name follows here
};
constexpr size_t kNameOffset = offsetof(Dirent64Head, type) + 1;

}  // namespace

Result<std::vector<std::string>> readDirEntries(const Fd& fd, std::string_view dir) {
  // Records are 8-byte aligned within the buffer, so the buffer is too
  // (base/readbuffer.h: 16).
  ReadBuffer buf;
  const char* bytes = buf.data();
  // The names are gathered one after another in one string and sorted as
  // places in it: a swap of the sort moves two words, not two strings.
  std::string names;
  struct Place {
    size_t at, size;
  };
  std::vector<Place> places;
  for (;;) {
    auto n = sys::getdents(fd.get(), dir, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    for (size_t pos = 0; pos < *n;) {
      unsigned short reclen;
      std::memcpy(&reclen, bytes + pos + offsetof(Dirent64Head, reclen), sizeof reclen);
      const char* name = bytes + pos + kNameOffset;
      std::string_view nm(name, ::strnlen(name, reclen - kNameOffset));
      if (nm != "." && nm != "..") {
        places.push_back({names.size(), nm.size()});
        names.append(nm);
      }
      pos += reclen;
    }
  }
  auto nameAt = [&names](Place p) { return std::string_view(names).substr(p.at, p.size); };
  // string_view compares through char_traits<char>, which orders bytes as
  // unsigned char: 0x2E "." < "0" < "A" < "a" < 0x80..0xFF.
  std::sort(places.begin(), places.end(),
            [&nameAt](Place a, Place b) { return nameAt(a) < nameAt(b); });
  std::vector<std::string> entries;
  entries.reserve(places.size());
  for (Place p : places) entries.emplace_back(nameAt(p));
  return entries;
}

Result<std::vector<std::string>> listDir(std::string_view dir) {
  auto fd = sys::open(std::string(dir), O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  return readDirEntries(*fd, dir);
}

}  // namespace mervane
