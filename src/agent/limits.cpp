/*
 * Keeps each domain's request and connection limits in one JSON state file and derives an nginx
 * include of limit zones from it. readLimitStateFile parses and checks the file, and
 * encodeLimitState writes it back compactly. writeLimitState always writes the state file before
 * the include, so a failed state write leaves the include alone. apply and clear each do a
 * read-modify-write of the whole state. snapshotLimitFiles and restoreLimitFiles capture and
 * replay both files' raw bytes, or their absence, around a deployment.
 */
#include "agent/limits.h"

#include <errno.h>
#include <unistd.h>

#include <exception>

#include "agent/atomic_write.h"
#include "agent/json.h"
#include "agent/render.h"
#include "agent/server.h"
#include "base/files.h"
#include "base/strings.h"
#include "nginxtmpl/nginxtmpl.h"

namespace vesk::agent {

namespace {

constexpr mode_t kLimitFileMode = 0640;
// The prefix wrapped onto errors from reading the state file, both in apply/clear and in
// snapshotLimitFiles.
constexpr std::string_view kStateUnreadable = "读取限流状态失败，已保留原文件: ";

// Decodes one entry; keys match exactly or else without regard to case,
// unknown keys are ignored and null leaves the entry at zero.
bool decodeRouteLimit(const OrderedJson& value, routeLimit& out) {
  JsonFields fields;
  // The fields are int64_t, so a fraction or an out-of-range number fails the entry, while a null
  // entry leaves all three at zero and still decodes.
  fields.field("rate", &out.Rate).field("burst", &out.Burst).field("conn", &out.Conn);
  return fields.decode(value);
}

// The file's bytes, nullopt when it does not exist; other failures are
// errors.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  Result<std::string> data = readFile(path);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  // Only ENOENT counts as absent; a permission or I/O error is returned.
  if (data.error().sysErrno() == ENOENT) return std::optional<std::string>();
  return data.error();
}

Error removeIfExists(const std::string& path) {
  // ENOENT counts as success, so removing an already missing file is not an error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error::fromErrno("remove", path, errno);
  }
  return {};
}

// Puts one file back as the snapshot saw it.
Error restoreFile(const limitFileCopy& copy) {
  // An empty path means the file had no known place when snapshotted, so there is nothing to
  // restore.
  if (copy.path.empty()) return {};
  // A file that did not exist at snapshot time is deleted again.
  if (!copy.content) return removeIfExists(copy.path);
  return atomicWrite(copy.path, *copy.content, kLimitFileMode);
}

}  // namespace

Result<limitState> readLimitStateFile(const std::string& path) {
  Result<std::string> data = readFile(path);
  if (!data.ok()) {
    // A missing file is an empty state, while an empty or blank file below is an error.
    if (data.error().sysErrno() == ENOENT) return limitState{};
    return data.error();
  }
  if (isBlank(*data)) return Error::msg("限流状态文件为空: " + path);

  OrderedJson doc;
  try {
    doc = OrderedJson::parse(*data);
  } catch (const std::exception& e) {
    return Error::msg("解析限流状态失败: " + toValidUtf8(e.what()));
  }
  // The document "null" parses without error and is rejected here.
  if (doc.is_null()) return Error::msg("限流状态文件内容为空对象: " + path);
  if (!doc.is_object()) return Error::msg("解析限流状态失败: the state is not a JSON object");

  limitState state;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    routeLimit limit;
    if (!decodeRouteLimit(it.value(), limit)) {
      return Error::msg("解析限流状态失败: invalid limits for \"" + toValidUtf8(it.key()) +
                        "\" (an object of integers \"rate\", \"burst\", \"conn\" is expected)");
    }
    // An entry decoded as all zeros is still stored under its domain.
    state[it.key()] = limit;
  }
  return state;
}

std::string encodeLimitState(const limitState& state) {
  OrderedJson doc = OrderedJson::object();
  for (const auto& [domain, limit] : state) {
    OrderedJson entry = OrderedJson::object();
    // Zero fields are omitted: Rate 10, Burst 0, Conn 5 encodes as {"rate":10,"conn":5}, and all
    // zeros as {}.
    if (limit.Rate != 0) entry["rate"] = limit.Rate;
    if (limit.Burst != 0) entry["burst"] = limit.Burst;
    if (limit.Conn != 0) entry["conn"] = limit.Conn;
    doc[domain] = std::move(entry);
  }
  // Keys come out in ascending order because the std::map is iterated in order, although doc keeps
  // insertion order.
  std::string text = encodeJSON(doc);
  // encodeJSON's trailing newline is stripped; the wire escapes it applied remain valid JSON.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string limitsIncludeText(const limitState& state) {
  std::string out(kManagedFileHeader);
  for (const auto& [domain, limit] : state) {
    const std::string zone = zoneKey(domain);
    // Only positive values declare a zone; Burst plays no part in the include.
    if (limit.Rate > 0) out += nginxtmpl::RateLimitZone(zone + "_req", limit.Rate);
    if (limit.Conn > 0) out += nginxtmpl::ConnLimitZone(zone + "_conn");
  }
  return out;
}

std::string Server::limitsStatePath() const {
  return joinPath(paths().stateDir, std::string(kLimitsStateFileName));
}

std::string Server::limitsFilePath() const {
  std::string dir = nginxConfDir();
  // An empty result tells writeLimitState and snapshotLimitFiles that no include path exists yet.
  if (isBlank(dir)) return "";
  return joinPath(dir, std::string(kLimitsIncludeFileName));
}

Result<limitState> Server::readLimitState() const { return readLimitStateFile(limitsStatePath()); }

Error Server::writeLimitState(const limitState& state) {
  Error e = atomicWrite(limitsStatePath(), encodeLimitState(state), kLimitFileMode);
  if (!e.ok()) return e;
  // Until the managed directory is known there is no include to keep; the
  // next deployment, which knows it, writes the include afresh.
  const std::string include = limitsFilePath();
  if (include.empty()) return {};
  // An empty state removes the include rather than leaving one with only the header.
  if (state.empty()) return removeIfExists(include);
  return atomicWrite(include, limitsIncludeText(state), kLimitFileMode);
}

Error Server::applyLimitState(const routeRequest& req) {
  Result<limitState> state = readLimitState();
  if (!state.ok()) return state.error().wrap(kStateUnreadable);
  // A domain is kept when either rate or conn is positive; a burst alone, with rate 0 and conn 0,
  // removes the entry.
  if (req.RateLimitRate > 0 || req.ConnLimitMax > 0) {
    (*state)[req.Domain] = routeLimit{req.RateLimitRate, req.RateLimitBurst, req.ConnLimitMax};
  } else {
    state->erase(req.Domain);
  }
  return writeLimitState(*state);
}

Error Server::clearLimitState(const std::string& domain) {
  Result<limitState> state = readLimitState();
  if (!state.ok()) return state.error().wrap(kStateUnreadable);
  // When the domain is not present, neither file is rewritten.
  if (state->erase(domain) == 0) return {};
  return writeLimitState(*state);
}

Result<limitFilesSnapshot> Server::snapshotLimitFiles() const {
  limitFilesSnapshot snapshot;
  snapshot.state.path = limitsStatePath();
  auto state = readIfExists(snapshot.state.path);
  // The same words applyLimitState would use for an unreadable state file.
  if (!state.ok()) return state.error().wrap(kStateUnreadable);
  // The raw bytes are kept unparsed, so a restore writes back exactly what was there.
  snapshot.state.content = std::move(state).value();

  snapshot.include.path = limitsFilePath();
  if (!snapshot.include.path.empty()) {
    auto include = readIfExists(snapshot.include.path);
    // Unlike the state file, an include read error is returned without the prefix.
    if (!include.ok()) return include.error();
    snapshot.include.content = std::move(include).value();
  }
  return snapshot;
}

Error Server::restoreLimitFiles(const limitFilesSnapshot& snapshot) {
  // Both files are attempted; the first failure is reported.
  Error stateErr = restoreFile(snapshot.state);
  Error includeErr = restoreFile(snapshot.include);
  return stateErr.ok() ? includeErr : stateErr;
}

}  // namespace vesk::agent
