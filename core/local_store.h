// The per-user store directory and its one-value files. Nothing is cached: every accessor takes the
// directory that dataDir returned and reads or writes its file afresh.
#pragma once

#include <string>

#include "core/result.h"

namespace xk {

// The environment variable's value when set and non-empty, else fallback.
std::string envOr(const char* name, const std::string& fallback);

// XK_DATA_DIR unchanged; otherwise "quenvale" inside LOCALAPPDATA, XDG_DATA_HOME or
// $HOME/.local/share (the first that is set). Created with its missing parents, owner-only.
Result<std::string> dataDir();

// dir + "runs"; creates nothing.
std::string runsDir(const std::string& dir);

// The stored token, or empty when absent or when it is not a bearer token (RFC 6750 b64token),
// since it is sent in an HTTP header. Secret: never print or log it.
std::string readToken(const std::string& dir);
// Stores "<token>\n", readable by this user only. The writers never create dir.
Result<Unit> writeToken(const std::string& dir, const std::string& token);
// Whether text is 1*(ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/") *"=".
bool isBearerToken(const std::string& text);

std::string readVersionSkipped(const std::string& dir);
Result<Unit> writeVersionSkipped(const std::string& dir, const std::string& version);

// The installation's anonymous id: 32 lower-case hex digits. A missing or malformed stored id is
// replaced by a new random one, which is written back (a failed write is ignored).
std::string contributorId(const std::string& dir);

// The saved no-upload setting: on when "local_only" exists and its first line is not exactly "off".
bool readLocalOnly(const std::string& dir);
Result<Unit> writeLocalOnly(const std::string& dir, bool on);

// Report-signing material. seed is a secret: wipe it (secureWipe) once used, never print it.
struct ReportSig {
  std::string cert;  // certificate token vouching for the signing key
  std::string seed;  // Ed25519 seed, 64 hex digits
};
ReportSig readReportSig(const std::string& dir);
// Stores "<cert>\n<seed>\n", readable by this user only.
Result<Unit> writeReportSig(const std::string& dir, const std::string& cert, const std::string& seed);

// 64 lower-case hex digits identifying this machine; empty when the machine's id cannot be read.
std::string hostId();
// The identifier of a given machine id text: SHA-256 of "xk-host-v1:" + guid; empty for an empty guid.
std::string hostIdOf(const std::string& guid);

}  // namespace xk
