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
  TypeTSIG = 250,
  TypeANY = 255,
};
inline constexpr uint16_t ClassINET = 1;
// In an UPDATE: NONE deletes one record, ANY deletes a whole set (RFC 2136 section 2.5).
inline constexpr uint16_t ClassNONE = 254;
inline constexpr uint16_t ClassANY = 255;

inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeUpdate = 5;

enum : uint8_t {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,
  RcodeRefused = 5,
  RcodeYXDomain = 6,
  RcodeYXRRSet = 7,
  RcodeNXRRSet = 8,
  RcodeNotAuth = 9,
  RcodeNotZone = 10,
};

// The name of an answer code ("NOERROR", "NOTAUTH", ...; "RCODE12" for others).
std::string RcodeText(uint8_t rcode);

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

// A dynamic update of `zone` (RFC 2136): the zone section is the one question (SOA, IN); the
// prerequisites go in Answer and the changes in Authority. Updates ask for no recursion.
Message NewUpdate(std::string_view zone);
// Adds a TXT record with these texts to the update.
void UpdateAddTXT(Message& update, std::string_view name, uint32_t ttl,
                  std::vector<std::string> texts);
// Deletes the TXT record with exactly these texts.
void UpdateRemoveTXT(Message& update, std::string_view name, std::vector<std::string> texts);

base::Result<std::vector<uint8_t>> Pack(const Message& m);
// Reads a message from the wire; anything malformed or cut short is an error, never a crash.
base::Result<Message> Unpack(std::span<const uint8_t> wire);

}  // namespace clients::dns
