/*
 * Runs small TOML texts and fixture files through FromTOML and compares the outcome: either a
 * VirtualMachine record, checked by its fields and its JSON, XML and string renderings, or an
 * error, checked by its exact text with line and column. Accepted texts mostly go through
 * decode(), which reports a failure and still hands back a record. Refused texts call FromTOML
 * directly and read the error. The last two tests build long keys and deep brackets with dotted()
 * and nestedArrays() and probe both sides of the 256-level limit. Most tests loop over a local
 * table of cases, so a new case usually means a new row.
 */
#include "internal/vmconfig/from_toml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace qd::vmconfig {
namespace {

using domain::VirtualMachine;

// Binary mode keeps the bytes as stored, so golden comparisons see no translated line ends. A file
// that can't be opened is reported but not fatal: the result is then an empty string, and the
// caller's comparisons go on with it.
std::string readFixture(const std::string &name) {
  std::ifstream in(std::string(QD_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Golden renderings are one line followed by a line break.
std::string readGolden(const std::string &name) {
  std::string text = readFixture(name);
  // Removes one line break at most, so a second one would still count as a difference. The empty
  // check comes first because back() on an empty string is undefined.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Expects success without stopping the test: on failure it records the error text and returns a
// default record, so later checks may fail as a consequence of the first. error() is evaluated
// only when the expectation fails, as gtest skips the streamed part otherwise.
VirtualMachine decode(const std::string &toml) {
  auto vm = FromTOML(toml);
  EXPECT_TRUE(vm.has_value()) << vm.error().Text();
  return vm.value_or(VirtualMachine{});
}

TEST(FromTOMLTest, FullConfigurationRendersAsTheGoldenTexts) {
  const VirtualMachine vm = decode(readFixture("full.toml"));
  EXPECT_EQ(vm.ToJSON(), readGolden("full.json"));
  EXPECT_EQ(vm.ToXML(), readGolden("full.xml"));
  // The name carries an apostrophe, angle brackets, an ampersand and quotes, and String() must
  // give them unescaped.
  EXPECT_EQ(vm.String(),
            "(Name: Tom's <dev> & \"test\" VM, ID: "
            "6ba7b810-9dad-11d1-80b4-00c04fd430c8, Path: )");
  EXPECT_TRUE(vm.HasGPUPassthrough());
  EXPECT_TRUE(vm.InDriverInstallMode());
  EXPECT_EQ(domain::WindowsInstallerFile(&vm), "/var/lib/quorvel/images/Win11.iso");
}

TEST(FromTOMLTest, EmptyTextGivesAnEmptyRecord) {
  const VirtualMachine vm = decode("");
  EXPECT_EQ(vm.ToJSON(), VirtualMachine{}.ToJSON());
  EXPECT_EQ(vm.ToXML(), VirtualMachine{}.ToXML());
  // A text without an id leaves the all-zero UUID and is no error, unlike an id given as an empty
  // string, which is refused.
  EXPECT_EQ(vm.ID.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(vm.Processor.Capabilities.has_value());
}

TEST(FromTOMLTest, MatchesKeysExactlyThenLowerCasedAndSkipsTheRest) {
  // TOML keys are case-sensitive, so NAME and name can stand in one text without being a
  // redefinition. The rows fix which one fills the field: the exact spelling wins even when it
  // comes later, and among folded spellings the first in the document wins.
  struct Case {
    const char *name;
    const char *toml;
    // The lambdas take auto, which becomes the const record type here. An ASSERT inside one leaves
    // only that lambda, so the loop goes on to the next case.
    std::function<void(const VirtualMachine &)> check;
  } cases[] = {
      {"capitalised key", "Name = \"a\"", [](auto &vm) { EXPECT_EQ(vm.Name, "a"); }},
      {"upper-case key", "NAME = \"a\"", [](auto &vm) { EXPECT_EQ(vm.Name, "a"); }},
      {"exact key wins over a folded one", "NAME = \"folded\"\nname = \"exact\"",
       [](auto &vm) { EXPECT_EQ(vm.Name, "exact"); }},
      {"first folded key in the document wins", "nAme = \"first\"\nNAME = \"second\"",
       [](auto &vm) { EXPECT_EQ(vm.Name, "first"); }},
      {"folded table and key", "[SPICE]\nAddr = \"s.sock\"",
       [](auto &vm) { EXPECT_EQ(vm.Spice.Addr, "s.sock"); }},
      {"folded array of tables", "[[Drives]]\nID = \"x\"",
       [](auto &vm) {
         // Must be an ASSERT, since indexing an empty vector on the next line would be undefined.
         ASSERT_EQ(vm.Drives.size(), 1u);
         EXPECT_EQ(vm.Drives[0].ID, "x");
       }},
      {"non-ASCII key that lower-cases to a field key", "[software]\n\"\u212Aeyboard\" = \"de\"",
       [](auto &vm) { EXPECT_EQ(vm.Software.Keyboard, "de"); }},
      {"key that only resembles a field", "[software]\nkey_board = \"de\"\n\"keyboard \" = \"x\"",
       [](auto &vm) { EXPECT_EQ(vm.Software.Keyboard, ""); }},
      {"dotted keys", "spice.addr = \"dotted\"\nspice.port = 1",
       [](auto &vm) {
         EXPECT_EQ(vm.Spice.Addr, "dotted");
         EXPECT_EQ(vm.Spice.Port, 1);
       }},
      {"inline tables", "spice = { addr = \"inline\" }\ngraphics = [{ type = \"passthrough\" }]",
       [](auto &vm) {
         EXPECT_EQ(vm.Spice.Addr, "inline");
         EXPECT_TRUE(vm.HasGPUPassthrough());
       }},
      {"drives in document order",
       "[[drives]]\nid = \"one\"\nfile = \"a\"\n[[drives]]\nid = \"two\"\nfile = \"b\"",
       [](auto &vm) {
         ASSERT_EQ(vm.Drives.size(), 2u);
         EXPECT_EQ(vm.Drives[0].ID, "one");
         EXPECT_EQ(vm.Drives[1].File, "b");
       }},
      {"singular port_forward only",
       "[[port_forward]]\nhost_port = 1\n[[port_forwards]]\nhost_port = 2\n"
       "[[PortForwards]]\nhost_port = 3",
       [](auto &vm) {
         // Three spellings each add an array of tables, but only the first is read: one entry with
         // host port 1, while 2 and 3 vanish without an error.
         ASSERT_EQ(vm.PortForwards.size(), 1u);
         EXPECT_EQ(vm.PortForwards[0].HostPort, 1);
       }},
      {"Paths and HostFSEndpoint are never read",
       "HostFSEndpoint = \"x\"\nhostfsendpoint = 1\n[Paths]\nDataDir = \"/d\"\n"
       "[paths]\ndatadir = 5",
       [](auto &vm) {
         // The integers given for hostfsendpoint and datadir would be type errors if these keys
         // were matched to string fields, so a successful decode also shows that they are skipped
         // before any type check.
         EXPECT_EQ(vm.HostFSEndpoint, "");
         EXPECT_EQ(vm.Paths.DataDir, "");
         EXPECT_EQ(vm.String(), "(Name: , ID: 00000000-0000-0000-0000-000000000000, Path: )");
       }},
      {"unknown keys, tables and arrays of tables with everything under them",
       "name = \"kept\"\nextra = 2021-01-01T00:00:00Z\n[unknown]\nport = \"text\"\n"
       "[unknown.deeper]\nx = [1, \"mixed\", { y = true }]\n[[also_unknown]]\nid = 5\n"
       "[spice]\nextra = 1.5\naddr = \"s\"\n[[drives]]\nbogus = { a = 1 }\nid = \"d\"",
       [](auto &vm) {
         // Known keys stand before, between and after the unknown ones, so skipping must not end
         // the decoding of the enclosing table or of the document.
         EXPECT_EQ(vm.Name, "kept");
         EXPECT_EQ(vm.Spice.Addr, "s");
         ASSERT_EQ(vm.Drives.size(), 1u);
         EXPECT_EQ(vm.Drives[0].ID, "d");
       }},
      {"capabilities never given", "[processor]\ncores = 2",
       [](auto &vm) {
         // An absent list and an empty one are kept apart: no value renders as null, an empty list
         // as []. Code that merges the two changes the JSON.
         EXPECT_FALSE(vm.Processor.Capabilities.has_value());
         EXPECT_NE(vm.ToJSON().find("\"capabilities\":null"), std::string::npos);
       }},
      {"capabilities given empty", "[processor]\ncapabilities = []",
       [](auto &vm) {
         ASSERT_TRUE(vm.Processor.Capabilities.has_value());
         EXPECT_TRUE(vm.Processor.Capabilities->empty());
         EXPECT_NE(vm.ToJSON().find("\"capabilities\":[]"), std::string::npos);
       }},
      {"extreme integers",
       "[memory]\nsize = -9223372036854775808\n[spice]\nport = 0x7fffffffffffffff",
       [](auto &vm) {
         // Both ends of the signed 64-bit range must survive. One above the maximum is a parse
         // error, checked in the rejection test.
         EXPECT_EQ(vm.Memory.Size, INT64_MIN);
         EXPECT_EQ(vm.Spice.Port, INT64_MAX);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    c.check(decode(c.toml));
  }
}

TEST(FromTOMLTest, AcceptsEveryUUIDForm) {
  const char *forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
  };
  for (const char *form : forms) {
    SCOPED_TRACE(form);
    // Whatever form is read, String() gives the lower-case hyphenated one, so one expected value
    // serves all rows.
    EXPECT_EQ(decode(std::string("id = \"") + form + "\"").ID.String(),
              "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
}

TEST(FromTOMLTest, RejectsBadInputWithThePosition) {
  struct Case {
    const char *toml;
    // For a value that does not fit, the position is where the value starts, not its key: in "name
    // = 5" the 5 is at column 8. The path after it keeps the document's spelling, as in SPICE, and
    // counts array entries from 0, so the second drive is drives[1].
    const char *error;
  } cases[] = {
      // Not TOML at all; the wording after the position is the parser's.
      {"name = ",
       "toml: line 1, column 8: Error while parsing key-value pair: encountered end-of-file"},
      {"name = \"a\"\nname = \"b\"",
       "toml: line 2, column 8: Error while parsing key-value pair: cannot redefine existing "
       "string 'name'"},
      {"[memory]\nsize = 9223372036854775808",
       "toml: line 2, column 27: Error while parsing decimal integer: '9223372036854775808' is "
       "not representable in 64 bits"},
      {"name = \"\xff\"", "toml: line 1, column 8: Encountered invalid utf-8 sequence"},
      // Paths on which toml++ only asserts, or reaches a point it declares
      // unreachable (U+0483 where white space may be), compiled out of
      // Debian's build: the text must still be refused.
      {"[=]\nname = \"x\"",
       "toml: line 1, column 2: Error while parsing key: expected bare key starting character or "
       "string delimiter, saw '='"},
      {"name\u0483= \"x\"",
       "toml: line 1, column 5: Error while parsing key-value pair: expected '=', saw "
       "'\u0483'"},
      // Values that do not fit their fields.
      {"name = \"ok\"\n[spice]\nport = \"5930\"",
       "toml: line 3, column 8: spice.port: expected integer, found string"},
      {"[sandbox]\nenabled = \"true\"",
       "toml: line 2, column 11: sandbox.enabled: expected boolean, found string"},
      {"name = 5", "toml: line 1, column 8: name: expected string, found integer"},
      {"hostname = true", "toml: line 1, column 12: hostname: expected string, found boolean"},
      {"name = 1979-05-27", "toml: line 1, column 8: name: expected string, found local date"},
      {"[memory]\nsize = 1.5",
       "toml: line 2, column 8: memory.size: expected integer, found float"},
      {"[acpi]\ntables = [\"a\", 1]",
       "toml: line 2, column 16: acpi.tables[1]: expected string, found integer"},
      {"[acpi]\ntables = \"a\"",
       "toml: line 2, column 10: acpi.tables: expected array, found string"},
      {"[processor]\ncapabilities = [true]",
       "toml: line 2, column 17: processor.capabilities[0]: expected string, found boolean"},
      {"[[drives]]\nid = \"a\"\n[[drives]]\nreadonly = true",
       "toml: line 4, column 12: drives[1].readonly: expected string, found boolean"},
      {"SPICE = 5", "toml: line 1, column 9: SPICE: expected table, found integer"},
      {"[graphics]\ntype = \"x\"",
       "toml: line 1, column 1: graphics: expected array of tables, found table"},
      {"graphics = [1]", "toml: line 1, column 13: graphics[0]: expected table, found integer"},
      // Identifiers that are no UUID.
      {"id = \"\"", "toml: line 1, column 6: id: invalid UUID \"\""},
      {"id = \"6ba7b810-9dad-11d1-80b4-00c04fd430cz\"",
       "toml: line 1, column 6: id: invalid UUID \"6ba7b810-9dad-11d1-80b4-00c04fd430cz\""},
      {"id = 5", "toml: line 1, column 6: id: expected string, found integer"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.toml);
    const auto vm = FromTOML(c.toml);
    // An ASSERT here leaves the whole test, because error() may not be read from a successful
    // result. One text accepted by mistake therefore hides the rows after it.
    ASSERT_FALSE(vm.has_value());
    // Compares the full message, including the parser's own wording, so a toml++ that words its
    // errors differently fails these rows.
    EXPECT_EQ(vm.error().Text(), c.error);
    EXPECT_EQ(vm.error().Cause(), nullptr);
  }
}

// `segments` key segments "a" joined by dots.
std::string dotted(std::size_t segments) {
  // The first segment is there before the loop, so n segments take 2n - 1 characters: dotted(3) is
  // "a.a.a", and dotted(256) is 511 characters long.
  std::string key = "a";
  for (std::size_t i = 1; i < segments; ++i) key += ".a";
  return key;
}

// Strings, a quoted key and a comment that hold dots, brackets and braces.
const std::string kTrickyStrings =
    "hostname = \"\"\"a.b[{\"\" \"\"\"\"\nname = 'x[{'  # [a.b\n"
    "version = \"\\\"[\"\n\"" +
    dotted(300) + "\" = 'a.b'\n";

// Arrays of tables declared one inside the other, `levels` deep: each header
// reaches into the last entry of the one before.
std::string nestedArrays(std::size_t levels) {
  std::string text;
  // Three levels give the headers [[a]], [[a.a]] and [[a.a.a]]. Each header adds two levels, the
  // array and its entry, so the last entry here sits 6 deep.
  for (std::size_t i = 1; i <= levels; ++i) text += "[[" + dotted(i) + "]]\n";
  return text;
}

// One dotted key or header of some 32,000 segments in a 64 KB text used to
// overflow the stack inside toml++. Nesting beyond kMaxNesting is refused
// before parsing, at the first segment or bracket that goes too deep.
TEST(FromTOMLTest, RefusesNestingDeeperThanTheLimit) {
  // The segment and bracket counts below are worked out for 256, so a changed limit stops the test
  // here instead of failing row by row.
  ASSERT_EQ(kMaxNesting, 256u);
  constexpr std::size_t kHuge = 32'000;
  // In each row `before` ends with level 256 used up or about to be exceeded. In "x = {" with
  // dotted(255), x is level 1 and the segments reach 256, so the next one is refused. After
  // dotted(200), 56 open brackets reach 256, as each makes room for elements one level down, and
  // the 57th is refused.
  struct Case {
    std::string before;  // the text up to the part that goes too deep
    std::string from;    // that part and the rest
  } cases[] = {
      {dotted(256) + ".", dotted(kHuge - 256) + " = 1\n"},
      {"[" + dotted(256) + ".", dotted(kHuge - 256) + "]\n"},
      // The entry of an array of tables is one level below the array.
      {"[[" + dotted(255) + ".", dotted(kHuge - 255) + "]]\n"},
      {"name = \"x\"\n[spice]\n" + dotted(255) + ".", "a = 1\n"},
      {"[[" + dotted(100) + "]]\n# a.a.a\n" + dotted(155) + ".", "a = \"a.a\"\n"},
      {"x = {" + dotted(255) + ".", "a = 1}\n"},
      {"x = [{" + dotted(254) + ".", "a = 1}]\n"},
      {"x = {" + dotted(100) + " = {" + dotted(155) + ".", "a = 1}}\n"},
      {dotted(200) + " = " + std::string(56, '['), std::string(44, '[') + std::string(100, ']')},
      {"x = [\n  1.5, # ]\n  [2.5, 3.5],\n  " + std::string(254, '['),
       std::string(10, '[') + std::string(265, ']') + "\n"},
      // Each level of arrays of tables adds an entry: the deepest entry of
      // 128 levels sits 256 deep.
      {nestedArrays(128), "x = 1\n"},
      {nestedArrays(128) + "[[" + dotted(128) + ".", "a]]\n"},
      {nestedArrays(128) + "[" + dotted(128) + ".", "a]\n"},
      {"[[\"a\"]]\n[['a'.\"\\u0061\"]]\n[a.a." + dotted(252) + ".", "a]\n"},
      // Strings, quoted keys and comments hold dots and brackets that do
      // not nest, and the count goes on correctly behind them.
      {kTrickyStrings + dotted(256) + ".", "a = 1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.before.substr(0, 60));
    // Without a line break rfind gives npos, and adding 1 wraps it to 0, the start of the text.
    const std::size_t line_start = c.before.rfind('\n') + 1;
    const std::string want =
        "toml: line " + std::to_string(std::count(c.before.begin(), c.before.end(), '\n') + 1) +
        ", column " + std::to_string(c.before.size() - line_start + 1) +
        ": nested more than 256 levels deep";
    const auto vm = FromTOML(c.before + c.from);
    ASSERT_FALSE(vm.has_value());
    EXPECT_EQ(vm.error().Text(), want);
  }
}

TEST(FromTOMLTest, AcceptsNestingUpToTheLimit) {
  // The unquoted rows land exactly on level 256. For example, dotted(200) as header, dotted(55) as
  // key and the array's elements add up to 200 + 55 + 1. After nestedArrays(128), the header
  // through dotted(127) enters an entry at level 254, b is 255 and c is 256.
  const std::string texts[] = {
      kTrickyStrings + dotted(256) + " = 1",
      dotted(256) + " = 1",
      "[" + dotted(256) + "]",
      "[[" + dotted(255) + "]]\n[[" + dotted(255) + "]]",
      "[" + dotted(200) + "]\n" + dotted(55) + " = [1, 2]",
      "x = {" + dotted(255) + " = 1}",
      nestedArrays(128) + "[" + dotted(127) + ".b]\nc = 1",
      dotted(200) + " = " + std::string(56, '[') + std::string(56, ']'),
      // Dots inside quoted keys, strings and comments do not nest at all.
      "\"" + dotted(1000) + "\" = 1\n'" + dotted(999) + "' = 2",
      "x = [\"" + dotted(1000) + "\", '''" + dotted(1000) + "''']  # " + dotted(1000),
  };
  for (const auto &text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const auto vm = FromTOML(text);
    EXPECT_TRUE(vm.has_value()) << vm.error().Text();
  }

  // Acceptance alone would not show that the values arrive whole, so this text is decoded and its
  // fields compared. The hostname closes with four quotes: three end the string and the one before
  // them belongs to its value.
  const VirtualMachine vm = decode("name = \"" + dotted(1000) + "\"\n\"spice\".'addr' = 'a.b'\n" +
                                   "hostname = \"\"\"x.y\"\"\"\"\n# " + dotted(1000));
  EXPECT_EQ(vm.Name, dotted(1000));
  EXPECT_EQ(vm.Spice.Addr, "a.b");
  EXPECT_EQ(vm.Hostname, "x.y\"");
}

}  // namespace
}  // namespace qd::vmconfig
