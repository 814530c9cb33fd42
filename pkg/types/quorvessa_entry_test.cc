/*
 * Runs fatal calls against a log kept in memory and checks both the thrown value and the written
 * line, then that info and panic calls behave as usual.
 */
#include "pkg/types/quorvessa_entry.h"

#include <gtest/gtest.h>

namespace log = korvane::log;

namespace {

struct Case {
  std::function<void(const log::Logger&)> call;
  std::string want;
};

}  // namespace

TEST(QuorvessaEntry, FatalCallsPanicWithThePrefix) {
  logging::Logger logger;
  auto out = std::make_shared<logging::MemoryWriter>();
  logger.SetOutput(out);
  bool exited = false;
  // Records an exit instead of performing it, so a fatal call that tried to end the process would
  // fail the check below.
  logger.SetExitFunc([&](int) { exited = true; });
  auto entry = std::make_shared<quorvessa::types::QuorvessaEntry>(logging::Entry(logger));
  // The spacing follows the style: Fatal puts a space only between operands that are both not
  // strings, giving "unable1 2", while Fatalln separates all of them, so the prefix's own trailing
  // space is doubled.
  const Case cases[] = {
      {[](const log::Logger& l) { l.Fatalf("Error preparing server: %s", "bad address"); },
       "Error during Quorvessa execution: Error preparing server: bad address"},
      {[](const log::Logger& l) { l.Fatal("unable", 1, 2); },
       "Error during Quorvessa execution: unable1 2"},
      {[](const log::Logger& l) { l.Fatalln("x", 1); }, "Error during Quorvessa execution:  x 1"},
      {[](const log::Logger& l) { l.WithField("k", "v").Fatalf("%d", 3); },
       "Error during Quorvessa execution: 3"},
  };
  for (const auto& c : cases) {
    try {
      c.call(*entry);
      ADD_FAILURE() << "no panic for " << c.want;
    } catch (const base::FatalPanic& p) {
      EXPECT_EQ(p.Value(), c.want);
    }
  }
  EXPECT_FALSE(exited) << "the process is not ended";
  std::string text = out->Contents();
  EXPECT_NE(text.find("level=panic msg=\"Error during Quorvessa execution: Error preparing server: "
                      "bad address\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=panic msg=\"Error during Quorvessa execution: 3\" k=v"),
            std::string::npos)
      << text;
  // Everything else is the entry's own.
  entry->Infof("plain %d", 1);
  EXPECT_NE(out->Contents().find("level=info msg=\"plain 1\""), std::string::npos);
  // The FatalPanic handler stands first, so that a fatal panic cannot pass for an ordinary one.
  try {
    entry->Panic("p");
    ADD_FAILURE() << "no panic";
  } catch (const base::FatalPanic&) {
    ADD_FAILURE() << "a panic call is not a fatal one";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.Value(), "p");
  }
}
