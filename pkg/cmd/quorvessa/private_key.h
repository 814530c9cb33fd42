// The private key that `acme-add-account --privatekey` sends: a PEM file or PEM text, whose
// first block's binary (DER) content is sent; anything without a PEM block is sent as it is.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace quorvessa::cmd::quorvessa {

// `option` names an existing file (its bytes are read) or is the content itself. Errors:
// "unable to read private key content: %v", and "received base64 PEM private key, expecting
// PEM or PEM contents" for base64 of a PEM block.
base::Result<std::string> readPrivateKey(const std::string& option);
// The same from the content already read.
base::Result<std::string> decodePrivateKey(std::string content);

// The binary content of the first well-formed PEM block of `data`; false when it has none.
bool firstPEMBlock(std::string_view data, std::string& der);

}  // namespace quorvessa::cmd::quorvessa
