// `pdf <run.cbor> [-o report.pdf] [--server URL]`: the PDF health report of a saved run record,
// offline.
#pragma once

namespace xk {

// Exit code 0 when the report was written, 3 otherwise. keep_local is the no-upload setting in
// force: the report then carries no link and no server is read.
int runPdf(int argc, char** argv, bool keep_local);

}  // namespace xk
