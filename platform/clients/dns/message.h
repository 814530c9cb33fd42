// DNS messages (RFC 1035): the records this system asks for and reads, packed to and unpacked
// from the wire form with name compression.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace clients::dns {

enum : uint16_t {
  TypeA = 1,
  TypeNS = 2,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypePTR = 12,
  TypeMX = 15,
  TypeTXT = 16,
  TypeAAAA = 28,
};
inline constexpr uint16_t ClassINET = 1;

enum : uint8_t {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,
  RcodeRefused = 5,
};

struct Question {
  std::string Name;  // fully qualified, in text form ("www.example.com.")
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
};

struct Record {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = ClassINET;
  uint32_t TTL = 0;  // seconds
  // CNAME, NS and PTR: the name the record points to, fully qualified.
  std::string Target;
  // TXT: the character strings.
  std::vector<std::string> Texts;
  // Any other type: the record data as sent. Packed as given for those types.
  std::vector<uint8_t> Data;
};

struct Message {
  uint16_t Id = 0;
  bool Response = false;
  uint8_t Opcode = 0;
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  uint8_t Rcode = RcodeSuccess;
  std::vector<Question> Questions;
  std::vector<Record> Answer;
  std::vector<Record> Authority;
  std::vector<Record> Additional;
};

// `name` with a final "." unless it has one.
std::string Fqdn(std::string_view name);
// Whether two names are the same, ignoring ASCII case and a final ".".
bool EqualNames(std::string_view a, std::string_view b);

// A query for one name and type with recursion desired; the exchange gives it its identifier.
Message NewQuery(std::string_view name, uint16_t type);

base::Result<std::vector<uint8_t>> Pack(const Message& m);
// Reads a message from the wire; anything malformed or cut short is an error, never a crash.
base::Result<Message> Unpack(std::span<const uint8_t> wire);

}  // namespace clients::dns
