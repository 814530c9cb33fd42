#include "pkg/ctl/console/console.h"

namespace quorvessa::console {

namespace {

base::Status written(const std::ostream& out) {
  if (!out) {
    return base::NewError("write error");
  }
  return base::Ok();
}

}  // namespace

ACMEAccountRenderer::ACMEAccountRenderer(std::ostream& output)
    : output_(output), writer_(0, 4, 2, ' ') {}

base::Status ACMEAccountRenderer::Render(
    const google::protobuf::RepeatedPtrField<::Account>& accounts) {
  if (accounts.empty()) {
    output_ << "No ACME accounts found\n";
    return written(output_);
  }
  writer_.Write("Email\tName\tCA Server\tCurrent\n");
  writer_.Write("-----\t----\t---------\t-------\n");
  for (const ::Account& a : accounts) {
    writer_.Write(a.email());
    writer_.Write("\t");
    writer_.Write(a.name());
    writer_.Write("\t");
    writer_.Write(a.ca_server());
    writer_.Write(a.current() ? "\tCURRENT\n" : "\t\n");
  }
  output_ << writer_.Flush();
  output_.flush();
  return written(output_);
}

}  // namespace quorvessa::console
