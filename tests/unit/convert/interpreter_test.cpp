// The interpreter: selection and filters, statement flow, nesting, the Lua hand-over.
#include "convert/interpreter.h"

#include "convert/converter.h"
#include "convert/live_values.h"
#include "convert/run_context.h"
#include "convert/upcalls.h"
#include "convert_fixture.h"

namespace tarvo::convert_test {
namespace {

using tarvo::convert::ExecuteConverter;
using tarvo::convert::MatchFilter;

// A star at the front or the back leaves that end open, and without one the whole value has to
// match, so MRI fails against MR. Case and trailing spaces do not count.
TEST(MatchFilterTest, StarsAtEitherEndAndCase) {
  struct Case {
    const char* value;
    const char* filter;
    int match;
  };
  // In the pair "T" and "*CT" the filter's text is longer than the value, which must give no match
  // and not a comparison that starts before the value.
  const Case cases[] = {
      {"anything", "*", 1}, {"ct", "*CT*", 1}, {"xct", "*CT*", 1}, {"MR", "*CT*", 0},
      {"ctx", "CT*", 1},    {"xct", "CT*", 0}, {"CT ", "*T", 1},   {"T", "*CT", 0},
      {"mr", "MR", 1},      {"MRI", "MR", 0},  {"", "**", 1},      {"", "MR", 0},
      {"CT  ", "ct", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchFilter(c.value, c.filter), c.match) << c.value << " / " << c.filter;
}

// The number selects a converter family and an index within it: 1403 is compression converter 3,
// and 2 is import converter 2, which is not configured and gives 0.
TEST_F(ConvertTest, NumbersSelectFamilyAndIndex) {
  Configure(
      "QueryConverter0 = set 0010,0010 to \"query\"\n"
      "ImportConverter1 = set 0010,0010 to \"import1\"\n"
      "CompressionConverter3 = set 0010,0010 to \"compression3\"\n");
  EXPECT_EQ(RunNumber(1000), 1);
  // The trailing space is padding to an even length; "compression3" has 12 characters and needs
  // none.
  EXPECT_EQ(Value(0x0010, 0x0010), "query ");
  EXPECT_EQ(RunNumber(1001), 1);  // 1001 is import 1, not a query converter
  EXPECT_EQ(Value(0x0010, 0x0010), "import1 ");
  EXPECT_EQ(RunNumber(1403), 1);
  EXPECT_EQ(Value(0x0010, 0x0010), "compression3");
  EXPECT_EQ(RunNumber(2), 0);  // nothing configured
}

// A filter that does not match gives status 0 and leaves the object untouched.
TEST_F(ConvertTest, FiltersDecideWhetherALineRuns) {
  Configure(
      "ImportConverter0 = set 0010,0010 to \"changed\"\n"
      "ImportModality0 = MR\n"
      "ImportConverter1 = set 0010,0010 to \"empty filter\"\n"
      "ImportCalledAE1 =\n");
  EXPECT_EQ(RunNumber(0, "CT"), 0);
  EXPECT_EQ(Value(0x0010, 0x0010), "DOE^JOHN");
  EXPECT_EQ(RunNumber(0, "MR"), 1);
  EXPECT_EQ(Value(0x0010, 0x0010), "changed ");
  EXPECT_EQ(RunNumber(1, "MR"), 0);  // a present but empty filter disables the converter
}

TEST_F(ConvertTest, LuaOverrideSkipsTheFiltersAndGivesItsResult) {
  // The modality filter would refuse the MR passed below, and the configured line would give 2 for
  // destroy. A result of 6 can therefore come only from the chunk in the [lua] section.
  Configure("ImportConverter0 = destroy\nImportModality0 = CT\n",
            "[lua]\nImportConverter0 = override chunk\n");
  std::string seen;
  tarvo::convert::LuaCalls lua;
  lua.RunLua = [&](ExtendedPDU_Service*, std::string_view chunk,
                   tarvo::convert::ConverterScriptData& data) {
    // Records the chunk, the result it starts with and the patient. An override starts with 1,
    // whereas a lua statement inside a line starts with 0.
    seen = std::string(chunk) + " " + std::to_string(data.result) + " " + data.patient;
    data.result = 6;
  };
  tarvo::convert::SetLuaCalls(lua);
  const char* patient = "P1";
  EXPECT_EQ(ExecuteConverter(nullptr, object_.get(), 0, "MR", nullptr, nullptr, patient,
                             &association_, nullptr),
            6);
  EXPECT_EQ(seen, "override chunk 1 P1");
}

// Each case checks the status together with the patient name, because the status alone does not
// show which statements ran.
TEST_F(ConvertTest, ConditionsAndBracesSteerTheLine) {
  struct Case {
    const char* text;
    int status;
    const char* name;  // PatientName afterwards
  };
  // The statuses seen here are 1 for a line that ran, 0 when the last statement was skipped or
  // followed a skipped block, 2 destroy, 3 stop, 4 a false condition at the end, 5 return, 6
  // reject and 8 defer.
  const Case cases[] = {
      {"ifequal \"%i\",\"P1\"; set 0010,0010 to \"yes\"", 1, "yes "},
      {"ifequal \"%i\",\"P2\"; set 0010,0010 to \"yes\"", 0, "DOE^JOHN"},
      {"ifnotequal \"%i\", \"P2\"; destroy", 2, "DOE^JOHN"},
      {"ifequal \"%i\",\"X\"", 4, "DOE^JOHN"},  // a false condition last
      {"ifmatch \"%m\",\"M*\"; set 0010,0010 to \"m\"", 1, "m "},
      {"ifnumgreater \"10\",\"9\"; set 0010,0010 to \"num\"", 1, "num "},
      {"ifempty \"%v0010,0030\"; set 0010,0010 to \"nobirth\"", 1, "nobirth "},
      {"ifequal \"a\",\"b\"; {set 0010,0010 to \"A\"; set 0010,0010 to \"B\"; }set 0010,0010 "
       "to \"C\"",
       0, "C "},  // a skipped block leaves the status 0
      {"ifequal \"a\",\"b\"; {set 0010,0010 to \"A\"; {set 0010,0010 to \"B\"; }nop; }set "
       "0010,0010 to \"outer\"",
       0, "outer "},
      // A stray '}' cannot open the way into a later guarded block: the depth stays at 0, so
      // the block is skipped and the closing statement's rest runs with the status 0.
      {"ifequal \"a\",\"b\"; }nop one; ifequal \"a\",\"b\"; {destroy; }nop two", 0, "DOE^JOHN"},
      {"set 0010,0010 to \"A;B\"; set 0010,0020 to \"X\"", 1, "A;B "},
      {"set 0010,0010 to \"S\";    stop; set 0010,0010 to \"after\"", 3, "S "},
      {"return; destroy", 5, "DOE^JOHN"},
      {"destroy now, whatever follows", 2, "DOE^JOHN"},
      {"reject", 6, "DOE^JOHN"},
      {"defer; set 0010,0010 to \"D\"", 8, "D "},  // defer does not end the line
  };
  for (const Case& c : cases) {
    // Many cases change the name, so each one needs a new object that starts as DOE^JOHN.
    object_ = MakeObject("P1", "MR");
    EXPECT_EQ(Run(c.text), c.status) << c.text;
    EXPECT_EQ(Value(0x0010, 0x0010), c.name) << c.text;
  }
}

// Statements are numbered from 0 and skipped ones count too: ifequal is 0, nop a is 1, nop b is 2,
// and so nop c is logged as -1.3, where -1 is the converter number.
TEST_F(ConvertTest, SkippedStatementsAreLoggedAsSuch) {
  Run("ifequal \"a\",\"b\"; {nop a; nop b; }nop c");
  const std::string console = Console();
  EXPECT_EQ(console.find(": nop a"), std::string::npos);
  EXPECT_EQ(console.find(": nop b"), std::string::npos);
  EXPECT_NE(console.find("Importconverter-1.3: nop c"), std::string::npos) << console;
  EXPECT_NE(Debug().find("Importconverter-1.1 skipped"), std::string::npos);
  EXPECT_NE(Debug().find("Importconverter-1.2 skipped"), std::string::npos);
  // A single statement after a false condition is logged with other words than a statement in a
  // skipped block.
  Run("ifequal \"a\",\"b\"; nop z");
  EXPECT_NE(Debug().find("Importconverter-1.1 not executed because of previous statement"),
            std::string::npos);
}

// A statement that does not run is not expanded either: a value may cost a database look-up
// or run Lua (%f under a Lua FileNameSyntax).
TEST_F(ConvertTest, StatementsThatDoNotRunAreNotExpanded) {
  // Counts how often the object's file name is asked for, which is what expanding %f does.
  struct CountingValues : tarvo::convert::LiveValues {
    using LiveValues::LiveValues;
    std::string ObjectFile() override {
      ++asked;
      return "/x.dcm";
    }
    int asked = 0;
  };
  // The last case has a true condition and expects 1. Without it, a counter that never moved would
  // pass the whole table.
  const struct {
    const char* text;
    int asked;
  } cases[] = {
      {"ifequal \"a\",\"b\"; { nop %f; }", 0},
      {"ifequal \"a\",\"b\"; nop %f", 0},
      {"ifequal \"a\",\"b\"; { nop; {nop %f; }nop %f; }nop", 0},
      {"ifequal \"a\",\"a\"; nop %f", 1},
  };
  for (const auto& c : cases) {
    CountingValues values(object_.get(), &association_, nullptr, nullptr, nullptr, nullptr);
    // The statement loop is called directly, because ExecuteConverter takes no values object and
    // the counting one has to be put into the context.
    tarvo::convert::RunContext ctx;
    ctx.family = "Import";
    ctx.number = tarvo::convert::kCallerText;
    ctx.association = &association_;
    ctx.values = &values;
    (void)tarvo::convert::RunStatementLoop(ctx, c.text, tarvo::convert::ImportRules());
    EXPECT_EQ(values.asked, c.asked) << c.text;
  }
}

// After "lua:" semicolons no longer separate statements, so "destroy" becomes part of the chunk
// and does not act on the object.
TEST_F(ConvertTest, LuaColonKeepsTheRestOfTheLineAndItsResultIsTheStatus) {
  std::string chunk;
  tarvo::convert::LuaCalls lua;
  lua.RunLua = [&](ExtendedPDU_Service*, std::string_view text,
                   tarvo::convert::ConverterScriptData& data) {
    chunk = text;
    // The handler leaves the result at 0, and that is the status both runs return.
    EXPECT_EQ(data.result, 0);
  };
  tarvo::convert::SetLuaCalls(lua);
  EXPECT_EQ(Run("nop x; lua:a = 1; destroy"), 0);
  EXPECT_EQ(chunk, "a = 1; destroy");
  // The quoted form is expanded before it is handed over, which turns the doubled percent sign
  // into a single one.
  EXPECT_EQ(Run("lua \"b = 100%%7\""), 0);
  EXPECT_EQ(chunk, "b = 100%7");
}

// Number 2100 selects rejected-image converter 0. There retry gives 7, the line goes on, and the
// status stays 7 although a later set succeeds. In an import converter retry is logged as an error
// and the status is 1.
TEST_F(ConvertTest, RetryOnlyInTheRejectedImageConverters) {
  Configure(
      "RejectedImageConverter0 = retry; set 0010,0010 to \"again\"\n"
      "ImportConverter0 = retry\n");
  EXPECT_EQ(RunNumber(2100), 7);
  EXPECT_EQ(Value(0x0010, 0x0010), "again ");
  EXPECT_EQ(RunNumber(0), 1);
  EXPECT_NE(Console().find("*** Importconverter0.0 error: retry"), std::string::npos);
}

TEST_F(ConvertTest, CallRunsScriptsEntriesAndFilesLineByLine) {
  // The file mixes a comment line, a CRLF line end and a plain LF, all of which the call has to
  // cope with.
  dir_.Write("lines.txt",
             "# comment\nset 0010,0010 to \"first\"; stop; set 0010,0010 to \"not\"\r\n"
             "set 0010,0030 to \"19700101\"\n");
  Configure("", "[scripts]\nnamed = set 0010,0040 to \"F\"\n");
  Run("call named");
  EXPECT_EQ(Value(0x0010, 0x0040), "F ");
  Run("call " + dir_.File("lines.txt"));
  EXPECT_EQ(Value(0x0010, 0x0010), "first ");  // stop ends only its own line
  EXPECT_EQ(Value(0x0010, 0x0030), "19700101");
  Run("call " + dir_.File("missing.txt"));
  EXPECT_NE(Console().find("script not found: " + dir_.File("missing.txt")), std::string::npos);
  // A bare name is a [scripts] entry too.
  object_ = MakeObject("P1", "MR");
  Run("named");
  EXPECT_EQ(Value(0x0010, 0x0040), "F ");
}

// The entry sets the name and then calls itself. Nesting ends after 16 levels with a message,
// where unlimited recursion would exhaust the stack, and the run still returns 1.
TEST_F(ConvertTest, ATextThatCallsItselfEndsWithAMessage) {
  Configure("", "[scripts]\nloop = set 0010,0010 to \"looped\"; call loop\n");
  EXPECT_EQ(Run("call loop"), 1);
  EXPECT_EQ(Value(0x0010, 0x0010), "looped");
  EXPECT_NE(Console().find("nested more than 16 deep"), std::string::npos);
}

// The quiet number appears in the message as -2, and the unknown statement is number 1 after nop.
// A quiet run drops the ordinary lines but must not hide failures.
TEST_F(ConvertTest, QuietRunsWriteOnlyFailureLines) {
  Run("nop visible; unknownstatement", tarvo::convert::kCallerTextQuiet);
  const std::string console = Console();
  EXPECT_EQ(console.find("nop visible"), std::string::npos);
  EXPECT_NE(console.find("*** Importconverter-2.1 error: unknownstatement"), std::string::npos);
}

// With an object this text would give 2; without one the result is 0.
TEST_F(ConvertTest, NoObjectRunsNothing) {
  EXPECT_EQ(ExecuteConverter(nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, "destroy"),
            0);
}

// Splits off the first statement and hands back the remainder through the second argument, which
// is empty after the last statement.
TEST(SplitStatementTest, QuotesAndLuaKeepSemicolons) {
  struct Case {
    const char* line;
    const char* first;
    const char* rest;
  };
  // Spaces after the separator are dropped but those before it stay, so "a ;   b" gives "a " and
  // "b". A "lua:" in the middle of a statement also keeps the semicolons that follow it.
  const Case cases[] = {
      {"a; b", "a", "b"},
      {"a;b", "a", "b"},
      {"a ;   b", "a ", "b"},
      {"set x to \"1;2\"; b", "set x to \"1;2\"", "b"},
      {"nop lua: x=1; y=2", "nop lua: x=1; y=2", ""},
      {"last", "last", ""},
  };
  for (const Case& c : cases) {
    std::string_view rest;
    EXPECT_EQ(tarvo::convert::SplitStatement(c.line, rest), c.first) << c.line;
    EXPECT_EQ(rest, c.rest) << c.line;
  }
}

}  // namespace
}  // namespace tarvo::convert_test
