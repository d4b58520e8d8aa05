#include "net/upload_server.h"

#include "core/texts.h"
#include "net/http_post.h"

namespace xk {

std::string uploadServerUrl(const CliOptions& options) {
  if (options.no_upload) return "";
  return serverBaseUrl(options.upload);
}

std::string noUploadSource(const CliOptions& options) {
  if (options.no_upload_by_flag) return "--no-upload";
  return tr("cli.no_upload.setting");
}

}  // namespace xk
