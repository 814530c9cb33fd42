/*
 * Checks the account table that the renderer writes to a stream: column widths, the mark of the
 * current account, the text for an empty list, and the failure result of a broken stream. The
 * first two cases compare the whole output, so a change of one space fails them.
 */
#include "pkg/ctl/console/console.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvessa::console {
namespace {

::Account account(std::string email, std::string name, std::string ca, bool current) {
  ::Account a;
  a.set_email(std::move(email));
  a.set_name(std::move(name));
  a.set_ca_server(std::move(ca));
  a.set_current(current);
  return a;
}

TEST(ACMEAccountRenderer, AlignsColumnsAndMarksTheCurrentAccount) {
  google::protobuf::RepeatedPtrField<::Account> accounts;
  *accounts.Add() = account("ops@example.com", "main", "https://acme.example/directory", true);
  *accounts.Add() = account("a@b.c", "backup-account", "https://ca", false);
  std::ostringstream out;
  ASSERT_TRUE(ACMEAccountRenderer(out).Render(accounts).has_value());
  EXPECT_EQ(out.str(),
            "Email            Name            CA Server                       Current\n"
            "-----            ----            ---------                       -------\n"
            "ops@example.com  main            https://acme.example/directory  CURRENT\n"
            "a@b.c            backup-account  https://ca                      \n");
}

TEST(ACMEAccountRenderer, NoAccounts) {
  std::ostringstream out;
  ASSERT_TRUE(ACMEAccountRenderer(out).Render({}).has_value());
  EXPECT_EQ(out.str(), "No ACME accounts found\n");
}

TEST(ACMEAccountRenderer, WriteErrorIsReturned) {
  std::ostringstream out;
  // With badbit set the stream refuses output, so the renderer has to report the failure.
  out.setstate(std::ios::badbit);
  google::protobuf::RepeatedPtrField<::Account> accounts;
  *accounts.Add() = account("a@b.c", "a", "https://ca", false);
  EXPECT_FALSE(ACMEAccountRenderer(out).Render(accounts).has_value());
}

}  // namespace
}  // namespace quorvessa::console
