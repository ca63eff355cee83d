// The mainland-China allow list: the uploaded list, the include that
// defines $vesk_china_client from it, and the upload handler.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "agent/atomic_write.h"
#include "agent/json.h"
#include "agent/render.h"
#include "agent/routes.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"

namespace vesk::agent {

using platform::HttpRequest;
using platform::HttpResponse;

namespace {

constexpr mode_t kChinaFileMode = 0640;

// ---- The request body, read in place.
//
// A list may be 16 MiB. The generic decoder would hold the body, a parse
// tree holding a copy of the list, and the field's own copy; this reader
// validates the body where it lies and copies only the one string it
// returns. It accepts exactly what the shared decoder accepts: one JSON
// value (what follows it is not read), an object or null, keys matched
// exactly or else ignoring ASCII letter case, unknown keys ignored, null
// leaving the field empty, a value of another type failing the body.

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A string starting at the opening quote. Its decoded bytes are appended
  // to out when out is not null.
  bool string(std::string* out) {
    if (!consume('"')) return false;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // Copy the run of plain bytes at once.
        size_t end = i_ + 1;
        while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
               static_cast<unsigned char>(s_[end]) >= 0x20) {
          ++end;
        }
        if (out) out->append(s_.substr(i_, end - i_));
        i_ = end;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (!consume('\\') || !consume('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) appendUtf8(*out, cp);
          continue;
        }
        default: return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  // A number by the JSON grammar. Like the shared decoder, one whose value
  // is out of the range of a double fails.
  bool number() {
    const size_t start = i_;
    consume('-');
    // A leading zero stands alone: "01" is the number 0 followed by "1".
    if (!consume('0') && digits() == 0) return false;
    bool integral = true;
    if (consume('.')) {
      integral = false;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (!consume('+')) consume('-');
      if (digits() == 0) return false;
    }
    const std::string token(s_.substr(start, i_ - start));
    if (integral) {
      errno = 0;
      if (token[0] == '-') {
        (void)std::strtoll(token.c_str(), nullptr, 10);
      } else {
        (void)std::strtoull(token.c_str(), nullptr, 10);
      }
      if (errno == 0) return true;
    }
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // Any one value, nested containers included, without recursion: the
  // body may be megabytes of brackets.
  bool value() {
    std::vector<char> closers;  // of the open containers, innermost last
    while (true) {
      skipSpace();
      if (atEnd()) return false;
      const char c = peek();
      if (c == '{' || c == '[') {
        // The same nesting limit as every other body (the enclosing record
        // is the first level).
        if (closers.size() + 2 > kMaxJSONDepth) return false;
        ++i_;
        skipSpace();
        const char closer = c == '{' ? '}' : ']';
        if (!consume(closer)) {
          closers.push_back(closer);
          if (c == '{' && !memberKey()) return false;
          continue;  // the first element
        }
      } else if (!scalar(c)) {
        return false;
      }
      // A value is complete: close what ends here, then the next element.
      while (true) {
        if (closers.empty()) return true;
        skipSpace();
        if (consume(',')) {
          if (closers.back() == '}' && !memberKey()) return false;
          break;
        }
        if (!consume(closers.back())) return false;
        closers.pop_back();
      }
    }
  }

  bool scalar(char c) {
    switch (c) {
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return (c == '-' || (c >= '0' && c <= '9')) && number();
    }
  }

  // `"key" :` inside an object.
  bool memberKey() {
    skipSpace();
    if (!string(nullptr)) return false;
    skipSpace();
    return consume(':');
  }

 private:
  size_t digits() {
    size_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_, ++n;
    return n;
  }
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > s_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// One member of the top-level object whose key names the field.
struct ContentMember {
  std::string key;  // decoded
  size_t start = 0;  // the value's first byte
  size_t end = 0;    // just past its last byte
  char kind = 0;     // 's' string, 'n' null, 'x' anything else
};

std::optional<std::string> decodeContent(std::string_view body) {
  JsonScanner scan(body);
  // A UTF-8 byte-order mark may open the text; a broken one may not.
  if (startsWith(body, "\xEF")) {
    if (!scan.literal("\xEF\xBB\xBF")) return std::nullopt;
  }
  scan.skipSpace();
  if (scan.literal("null")) return std::string();
  if (!scan.consume('{')) {
    // Any other complete value is of the wrong shape; so is none at all.
    return std::nullopt;
  }

  // Members whose key names the field, in first-seen order; a repeated
  // key replaces the earlier value in place, as the shared decoder does.
  std::vector<ContentMember> members;
  scan.skipSpace();
  if (!scan.consume('}')) {
    while (true) {
      scan.skipSpace();
      std::string key;
      if (scan.atEnd() || scan.peek() != '"' || !scan.string(&key)) return std::nullopt;
      scan.skipSpace();
      if (!scan.consume(':')) return std::nullopt;
      scan.skipSpace();
      if (scan.atEnd()) return std::nullopt;
      const size_t start = scan.pos();
      const char first = scan.peek();
      if (!scan.value()) return std::nullopt;
      if (equalFoldAscii(key, "content")) {
        const char kind = first == '"' ? 's' : (first == 'n' ? 'n' : 'x');
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const ContentMember& m) { return m.key == key; });
        if (same != members.end()) {
          *same = {std::move(key), start, scan.pos(), kind};
        } else {
          members.push_back({std::move(key), start, scan.pos(), kind});
        }
      }
      scan.skipSpace();
      if (scan.consume(',')) continue;
      if (scan.consume('}')) break;
      return std::nullopt;
    }
  }

  const ContentMember* chosen = nullptr;
  for (const ContentMember& m : members) {
    if (m.kind == 'x') return std::nullopt;
    if (m.kind == 's') chosen = &m;
  }
  std::string content;
  if (chosen == nullptr) return content;
  // Room for the string as written plus one byte: decoding never makes it
  // longer, and the caller adds a line feed in place.
  JsonScanner value(body.substr(chosen->start, chosen->end - chosen->start));
  content.reserve(chosen->end - chosen->start + 1);
  if (!value.string(&content)) return std::nullopt;
  return content;
}

// Removes surrounding white space without copying the text.
void trimInPlace(std::string& text) {
  std::string_view kept = trimSpace(text);
  const size_t front = static_cast<size_t>(kept.data() - text.data());
  const size_t size = kept.size();
  if (front > 0) text.erase(0, front);
  text.resize(size);
}

// One file as it was before an upload, to be put back when nginx rejects
// the new configuration. The list can be megabytes, so it is kept as a
// second name of the old file rather than in memory; the small include is
// kept as bytes.
class PreviousFile {
 public:
  PreviousFile() = default;
  PreviousFile(const PreviousFile&) = delete;
  PreviousFile& operator=(const PreviousFile&) = delete;
  ~PreviousFile() {
    if (!linkPath_.empty()) ::unlink(linkPath_.c_str());
  }

  // Keeps the current file under a hidden name beside it.
  Error keepByLink(const std::string& path) {
    path_ = path;
    const std::string keep = joinPath(dirName(path), "." + baseName(path) + ".previous");
    ::unlink(keep.c_str());  // left by an upload that did not finish
    if (::link(path.c_str(), keep.c_str()) == 0) {
      linkPath_ = keep;
      existed_ = true;
      return {};
    }
    if (errno == ENOENT) return {};
    return keepBytes(path);  // no hard links here: hold it in memory
  }

  Error keepBytes(const std::string& path) {
    path_ = path;
    Result<std::string> data = readFile(path);
    if (data.ok()) {
      bytes_ = std::move(data).value();
      existed_ = true;
      return {};
    }
    if (data.error().sysErrno() == ENOENT) return {};
    return data.error();
  }

  // Puts the file back, or removes it when there was none.
  void restore() {
    if (!existed_) {
      ::unlink(path_.c_str());
    } else if (!linkPath_.empty()) {
      if (::rename(linkPath_.c_str(), path_.c_str()) == 0) linkPath_.clear();
    } else {
      (void)atomicWrite(path_, bytes_, kChinaFileMode);
    }
  }

 private:
  std::string path_;
  bool existed_ = false;
  std::string linkPath_;  // removed on the way out unless renamed back
  std::string bytes_;
};

std::string chinaIncludeText(const std::string& listPath) {
  return std::string(kManagedFileHeader) + "geo $vesk_china_client {\n    default 0;\n    include " +
         listPath + ";\n}\n";
}

}  // namespace

std::optional<std::string> decodeChinaCIDRContent(std::string_view body) {
  if (isValidUtf8(body)) return decodeContent(body);
  // Ill-formed UTF-8 reads as U+FFFD, as everywhere else.
  return decodeContent(toValidUtf8(body));
}

std::string Server::chinaListPath() const {
  return joinPath(joinPath(paths().stateDir, std::string(kChinaListDirName)),
                  std::string(kChinaListFileName));
}

std::string Server::chinaGeoFilePath() const {
  std::string dir = nginxConfDir();
  if (isBlank(dir)) return "";
  return joinPath(dir, std::string(kChinaIncludeFileName));
}

void Server::putChinaCIDR(const HttpRequest& r, HttpResponse& w) {
  std::optional<std::string> list;
  if (!r.bodyTooLarge) list = decodeChinaCIDRContent(r.body);
  if (!list) return writeError(w, 400, kInvalidJSON);
  trimInPlace(*list);
  if (list->empty()) return writeError(w, 400, kChinaContentEmpty);
  const size_t stored = list->size();
  list->push_back('\n');

  if (probeNginx().Missing) return writeError(w, 502, kNginxMissingForChina);

  std::lock_guard lock(mu);
  if (isBlank(nginxConfDir())) {
    Result<std::string> dir = detectNginxConfDir(cfg().NginxBinary);
    if (!dir.ok()) return writeError(w, 502, dir.error().message());
    setNginxConfDir(*dir);
  }

  const std::string listPath = chinaListPath();
  const std::string includePath = chinaGeoFilePath();
  // nginx rejecting the new list must not leave a configuration on disk
  // that fails its test: the previous files come back (or go again).
  PreviousFile previousList, previousInclude;
  if (Error e = previousList.keepByLink(listPath); !e.ok()) return writeError(w, 502, e.message());
  if (Error e = previousInclude.keepBytes(includePath); !e.ok()) {
    return writeError(w, 502, e.message());
  }

  if (Error e = atomicWrite(listPath, *list, kChinaFileMode); !e.ok()) {
    return writeError(w, 502, e.message());
  }
  if (Error e = atomicWrite(includePath, chinaIncludeText(listPath), kChinaFileMode); !e.ok()) {
    previousList.restore();
    return writeError(w, 502, e.message());
  }
  if (Error e = validateRouteConfig(); !e.ok()) {
    previousList.restore();
    previousInclude.restore();
    return writeError(w, 502, e.wrap(kConfigRejected).message());
  }
  if (Error e = reloadRouteConfig(); !e.ok()) return writeError(w, 502, e.message());
  writeJSON(w, 200, Json{{"ok", true}, {"bytes", stored}});
}

}  // namespace vesk::agent
