/*
 * Turns the record into JSON and back, with the configuration texts held outside the JSON in files
 * named by their SHA-256. Reading goes from parseRecord through fileFromJson to textOf, which
 * hashes a copy again before accepting it. Writing goes through a Transaction in a fixed order:
 * the copies first, then the record that names them, then the removal of copies it no longer
 * names. Both directions rely on the same digest spelling, which isDigest checks.
 */
#include "node/system/record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>

#include "node/documents/formats.h"
#include "node/system/files.h"
#include "node/system/transaction.h"

namespace mervane::node {

namespace json = boost::json;

namespace {

// SHA-256 of text, in hex: the name of a text's private copy.
std::string sha256Hex(const std::string& text) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = text;
  // The length is that of the text before padding. For "abc" it is 24 bits: 3 bytes, the 0x80
  // marker and 52 zeros make 56, and the 8 length bytes fill one block of 64. A text of 56 bytes
  // no longer fits and is padded to 128.
  uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned: a plain char may be signed, and a byte from 0x80 up would then spread
      // its sign bits over the whole word.
      const auto* b = reinterpret_cast<const unsigned char*>(m.data() + off + 4 * i);
      w[i] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h) {
    // Eight digits for a word, high bits first and leading zeros kept, so the result is always the
    // 64 lowercase characters that isDigest accepts.
    for (int i = 28; i >= 0; i -= 4) out.push_back(hex[(v >> i) & 0xf]);
  }
  return out;
}

std::string textsDir(const std::string& recordPath) { return recordTextsDir(recordPath); }

// Guards two uses of a name: joining it to the texts directory, where a "/" or ".." would lead
// elsewhere, and choosing which directory entries writeRecord may remove. Uppercase hex is
// refused, since sha256Hex never produces it.
bool isDigest(const std::string& name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A text: inline (earlier versions), or the private copy its digest names.
Result<std::optional<std::string>> textOf(const json::object& o, std::string_view name,
                                          const std::string& texts, const std::string& where) {
  // An inline string wins over a copy when both are present.
  if (const json::value* v = o.if_contains(name); v && v->is_string())
    return std::optional<std::string>(std::string(v->as_string()));
  const json::value* d = o.if_contains(std::string(name) + "_copy");
  // Neither form present is not an error: writeRecord leaves the key out for a text that is
  // nullopt, and this gives nullopt back.
  if (!d || !d->is_string()) return std::optional<std::string>();
  std::string digest(d->as_string());
  if (!isDigest(digest)) return Error(where + ": " + std::string(name) + "_copy is no digest");
  auto text = readFileIfExists(texts + "/" + digest);
  if (!text) return Error::wrap(where, text.error());
  // The hash is taken again, so a copy that was edited or cut short is refused instead of being
  // returned as the file's old text.
  if (!*text || sha256Hex(**text) != digest) {
    return Error(where + ": the copy " + texts + "/" + digest + " of the text " +
                 std::string(name) + " is " + (*text ? "not that text" : "gone"));
  }
  return text;
}

// Serves both forms of the record: o is an entry of a route's "files" list, or, for an earlier
// version, the route object itself. A missing "changes" list counts as empty, but a change that
// cannot be read fails the whole entry.
Result<FileChanges> fileFromJson(const json::object& o, const std::string& where,
                                 const std::string& texts) {
  FileChanges f;
  const json::value* file = o.if_contains("file");
  if (!file || !file->is_string()) return Error(where + " has no file");
  f.file = file->as_string();
  if (const json::value* changes = o.if_contains("changes"); changes && changes->is_array()) {
    for (const auto& c : changes->as_array()) {
      auto change = changeFromJson(c);
      if (!change) return Error::wrap(where, change.error());
      f.changes.push_back(std::move(*change));
    }
  }
  auto before = textOf(o, "before", texts, where);
  if (!before) return before.error();
  auto after = textOf(o, "after", texts, where);
  if (!after) return after.error();
  f.before = std::move(*before);
  f.after = std::move(*after);
  return f;
}

}  // namespace

// Finds the entry by exact path text, so two spellings of one path get two entries. The reference
// points into the files vector: a later call that adds another file may move the elements and
// leave it dangling.
FileChanges& RouteRecord::in(const std::string& file) {
  for (auto& f : files) {
    if (f.file == file) return f;
  }
  files.push_back({file, {}, std::nullopt, std::nullopt});
  return files.back();
}

// One bad route, file entry, change or copy fails the whole parse. Returning the rest would be
// risky: writing such a partial record back would drop the unread route and delete the copies it
// names.
Result<Record> parseRecord(const std::optional<std::string>& text, const std::string& path) {
  Record record;
  if (!text) return record;
  auto doc = parseJsonObject(*text, path);
  if (!doc) return doc.error();
  // Text that is there but has no "routes" object is an error, unlike no text at all, which is an
  // empty record.
  const json::value* routes = doc->if_contains("routes");
  if (!routes || !routes->is_object()) return Error(path + ": no routes");
  for (const auto& m : routes->as_object()) {
    std::string where = path + ": route " + std::string(m.key());
    const json::object* r = m.value().if_object();
    if (!r) return Error(where + " is not an object");
    RouteRecord route;
    if (const json::value* files = r->if_contains("files"); files && files->is_array()) {
      for (const auto& f : files->as_array()) {
        if (!f.is_object()) return Error(where + ": a file entry that is not an object");
        auto entry = fileFromJson(f.as_object(), where, textsDir(path));
        if (!entry) return entry.error();
        route.files.push_back(std::move(*entry));
      }
    } else {
      // The form of earlier versions: one file, its changes beside it.
      auto entry = fileFromJson(*r, where, textsDir(path));
      if (!entry) return entry.error();
      route.files.push_back(std::move(*entry));
    }
    if (const json::value* created = r->if_contains("created"); created && created->is_array()) {
      for (const auto& f : created->as_array()) {
        // An element that is not a string is passed over and does not fail the record.
        if (f.is_string()) route.created.emplace_back(f.as_string());
      }
    }
    record.routes[m.key()] = std::move(route);
  }
  return record;
}

Result<Record> readRecord(const std::string& path) {
  auto text = readFileIfExists(path);
  if (!text) return text.error();
  return parseRecord(*text, path);
}

// Reading through the transaction notes the file's stamp, so a later writeRecord in the same run
// fails if another program has changed the record in between. The copies themselves are read
// directly, not through tx.
Result<Record> readRecord(Transaction& tx, const std::string& path) {
  auto text = tx.read(path);
  if (!text) return text.error();
  return parseRecord(*text, path);
}

namespace {

// The private copy of a text that came from file: its digest. Given the
// file's owner and at most its mode, never more than 0600.
Result<std::string> keepCopy(Transaction& tx, const std::string& texts, const std::string& text,
                             const std::string& file) {
  std::string digest = sha256Hex(text);
  std::string path = texts + "/" + digest;
  auto now = tx.read(path);
  if (!now) return now.error();
  // The same text is already kept, perhaps for another file or from an earlier run. That copy
  // stays as it is, with the owner and mode it got then.
  if (*now && **now == text) return digest;
  // The fallback when the source file cannot be looked up, for instance because it is gone: this
  // process's user and group.
  FileOwner like{::geteuid(), ::getegid(), 0600};
  auto t = Transaction::target(file);
  struct stat st;
  if (t && ::stat(t->c_str(), &st) == 0) {
    // The mask keeps only the owner's read and write bits: 0640 becomes 0600, and 0444 becomes
    // 0400.
    like = {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 0600)};
  }
  // Makes one level only, so the record's directory must already exist. The directory is not
  // entered in the transaction's journal, and a rollback leaves it in place.
  if (::mkdir(texts.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::path("mkdir", texts, errno);
  auto w = tx.write(path, text, like.mode, false, &like);
  if (!w) return w.error();
  return digest;
}

}  // namespace

// Call this with the complete record, not with one route: what it writes replaces the old record,
// and copies that no route in it names are removed. On an error, changes already made stay in the
// transaction for its rollback to undo.
Result<void> writeRecord(Transaction& tx, const std::string& path, const Record& record) {
  const std::string texts = textsDir(path);
  std::set<std::string> wanted;
  json::object routes;
  for (const auto& [name, route] : record.routes) {
    json::array files;
    for (const auto& f : route.files) {
      json::array changes;
      for (const auto& c : f.changes) changes.push_back(changeToJson(c));
      json::object o{{"file", f.file}, {"changes", std::move(changes)}};
      // The copies before the record that names them.
      for (const auto& [key, text] :
           {std::pair{"before_copy", &f.before}, {"after_copy", &f.after}}) {
        // No text writes no key; an empty text is still a text and gets a copy.
        if (!*text) continue;
        auto digest = keepCopy(tx, texts, **text, f.file);
        if (!digest) return digest.error();
        wanted.insert(*digest);
        o[key] = *digest;
      }
      files.push_back(std::move(o));
    }
    json::array created;
    for (const auto& f : route.created) created.emplace_back(f);
    routes[name] = json::object{{"files", std::move(files)}, {"created", std::move(created)}};
  }
  if (record.routes.empty()) {
    // The removal below still runs, and with nothing wanted it clears out all the copies.
    auto r = tx.remove(path, false);
    if (!r) return r.error();
  } else {
    // 0600 whatever it was before: it names the files and keys of the
    // node's configuration.
    FileOwner mine{::geteuid(), ::getegid(), 0600};
    auto r =
        tx.write(path, writeJson(json::object{{"routes", std::move(routes)}}), 0600, false, &mine);
    if (!r) return r.error();
  }
  // The copies no route names any more.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(texts.c_str()), ::closedir);
  if (!d) {
    // No texts directory means that no copy was ever kept, so there is nothing to clear.
    if (errno == ENOENT) return {};
    return Error::path("open", texts, errno);
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d.get())) {
    std::string n = e->d_name;
    // Names that are not digests, such as "." and "..", are left alone.
    if (isDigest(n) && !wanted.contains(n)) stale.push_back(texts + "/" + n);
  }
  // Removed after the walk, so the directory does not change under readdir. Going through tx lets
  // a rollback bring the copies back along with the old record; keep is false, so a commit drops
  // their backups.
  for (const auto& p : stale) {
    if (auto r = tx.read(p); !r) return r.error();
    if (auto r = tx.remove(p, false); !r) return r.error();
  }
  return {};
}

std::string recordTextsDir(const std::string& recordPath) { return dirName(recordPath) + "/texts"; }

}  // namespace mervane::node
