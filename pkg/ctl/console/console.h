// Text renderings of the control API's answers for the command line.
#pragma once

#include <ostream>

#include "pkg/api/quorvessactl/api.pb.h"
#include "platform/base/error.h"
#include "platform/base/tabwriter.h"

namespace quorvessa::console {

// The ACME accounts as an aligned table: Email, Name, CA Server and a mark on the current one.
class ACMEAccountRenderer {
 public:
  explicit ACMEAccountRenderer(std::ostream& output);

  // "No ACME accounts found" for none; the first write error is returned.
  base::Status Render(const google::protobuf::RepeatedPtrField<::Account>& accounts);

 private:
  std::ostream& output_;
  base::tabwriter::Writer writer_;
};

}  // namespace quorvessa::console
