/*
 * Checks the virtual machine record from four sides: the predicates derived from its status and
 * graphics devices, the lookup and change of the installer drive, its one-line text form, and its
 * JSON and XML output. Small helpers build records in which just the fields under test are set, so
 * the rest keep their defaults. Most tests walk a table of cases and build a new record for each
 * row, so no state passes from one row to the next. The output tests compare exact text, which
 * makes field names, field order and the treatment of empty values part of what is fixed here.
 */
#include "internal/core/domain/virtual_machine.h"

#include <gtest/gtest.h>

namespace qd::domain {
namespace {

// Sets nothing but the status, so a predicate that answers true for this record can have drawn
// that only from the status text or from defaults.
VirtualMachine withStatus(std::string status) {
  VirtualMachine vm;
  vm.Software.Status = std::move(status);
  return vm;
}

Graphics device(std::string type) {
  Graphics g;
  g.Type = std::move(type);
  return g;
}

Drive drive(std::string id, std::string file) {
  Drive d;
  d.ID = std::move(id);
  d.File = std::move(file);
  return d;
}

// The order is partial because VirtIOInstalled and DriversInstalled both imply an installed OS but
// not each other; QuorvelInstalled implies both, and the later stages add to it. NoOSInstalled
// stands apart and makes no other predicate true. Matching is exact: a different letter case, a
// trailing space or an unknown word satisfies no predicate, not even NoOSInstalled.
TEST(VirtualMachineTest, StagePredicatesFollowThePartialOrder) {
  struct Case {
    const char *status;
    // The rows below fill these flags by position, so a new flag or a changed order means editing
    // each row as well.
    bool no_os, os, virtio, drivers, quorvel, looking_glass, gpu_drivers;
  } cases[] = {
      {"NoOSInstalled", true, false, false, false, false, false, false},
      {"OSInstalled", false, true, false, false, false, false, false},
      {"VirtIOInstalled", false, true, true, false, false, false, false},
      {"DriversInstalled", false, true, false, true, false, false, false},
      {"QuorvelInstalled", false, true, true, true, true, false, false},
      {"LookingGlassInstalled", false, true, true, true, true, true, false},
      {"GPUDriversInstalled", false, true, true, true, true, true, true},
      {"", false, false, false, false, false, false, false},
      {"virtioinstalled", false, false, false, false, false, false, false},
      {"VirtIOInstalled ", false, false, false, false, false, false, false},
      {"VirtioInstalled", false, false, false, false, false, false, false},
      {"Installed", false, false, false, false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    const VirtualMachine vm = withStatus(c.status);
    EXPECT_EQ(vm.NoOSInstalled(), c.no_os);
    EXPECT_EQ(vm.OSInstalled(), c.os);
    EXPECT_EQ(vm.VirtioInstalled(), c.virtio);
    EXPECT_EQ(vm.DriversInstalled(), c.drivers);
    EXPECT_EQ(vm.QuorvelInstalled(), c.quorvel);
    EXPECT_EQ(vm.LookingGlassInstalled(), c.looking_glass);
    EXPECT_EQ(vm.GPUDriversInstalled(), c.gpu_drivers);
  }
}

// Passthrough depends on the devices alone, and install mode is passthrough without the
// GPUDriversInstalled status. With {"qxl", "passthrough"} and LookingGlassInstalled both are true;
// with GPUDriversInstalled the second turns false. An empty or unknown status counts as drivers
// not installed, so install mode holds there too.
TEST(VirtualMachineTest, PassthroughAndDriverInstallMode) {
  struct Case {
    const char *name;
    std::vector<const char *> types;
    const char *status;
    bool passthrough;
    bool driver_install;
  } cases[] = {
      {"no devices", {}, "LookingGlassInstalled", false, false},
      {"no devices, drivers installed", {}, "GPUDriversInstalled", false, false},
      {"other devices only", {"qxl", "virtio"}, "OSInstalled", false, false},
      {"letter case differs", {"Passthrough", "PASSTHROUGH"}, "", false, false},
      {"passthrough, no status", {"passthrough"}, "", true, true},
      {"passthrough, unknown status", {"passthrough"}, "Unknown", true, true},
      {"passthrough, Looking Glass installed",
       {"qxl", "passthrough"},
       "LookingGlassInstalled",
       true,
       true},
      {"passthrough, GPU drivers installed", {"passthrough"}, "GPUDriversInstalled", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMachine vm = withStatus(c.status);
    // Keeps the order of the row: in the {"qxl", "passthrough"} case the match comes second, so a
    // check of the first device alone would fail.
    for (const char *type : c.types) vm.Graphics.push_back(device(type));
    EXPECT_EQ(vm.HasGPUPassthrough(), c.passthrough);
    EXPECT_EQ(vm.InDriverInstallMode(), c.driver_install);
    // Looking Glass takes over exactly when passthrough meets installed drivers.
    EXPECT_EQ(vm.HasGPUPassthrough() && vm.GPUDriversInstalled(),
              vm.HasGPUPassthrough() && !vm.InDriverInstallMode());
  }
}

// A drive counts as the installer by its exact ID, "windows-installer"; "Windows-Installer" does
// not match. Without a match the read gives empty text and the write changes nothing. With two
// matches both operations use the first, so "/second.iso" stays.
TEST(VirtualMachineTest, WindowsInstallerFileUsesTheFirstInstallerDrive) {
  struct Case {
    const char *name;
    std::vector<Drive> drives;
    const char *before;
    std::vector<std::string> files_after;  // File of each drive after setting "/new.iso"
  } cases[] = {
      {"no drives", {}, "", {}},
      {"no installer drive",
       {drive("root", "/root.img"), drive("Windows-Installer", "/w.iso")},
       "",
       {"/root.img", "/w.iso"}},
      {"one installer drive",
       {drive("root", "/root.img"), drive("windows-installer", "/w.iso")},
       "/w.iso",
       {"/root.img", "/new.iso"}},
      {"two installer drives",
       {drive("windows-installer", "/first.iso"), drive("windows-installer", "/second.iso")},
       "/first.iso",
       {"/new.iso", "/second.iso"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VirtualMachine vm;
    // Works on a copy, which leaves the row's own drives as the reference for the ID comparison
    // below.
    vm.Drives = c.drives;
    EXPECT_EQ(WindowsInstallerFile(&vm), c.before);
    SetWindowsInstallerFile(&vm, "/new.iso");
    // Must stop the test on a mismatch, because the loop indexes files_after by the record's drive
    // count. For the rows without an installer drive it also shows that setting the file adds no
    // drive.
    ASSERT_EQ(vm.Drives.size(), c.files_after.size());
    for (std::size_t i = 0; i < vm.Drives.size(); ++i) {
      EXPECT_EQ(vm.Drives[i].File, c.files_after[i]);
      EXPECT_EQ(vm.Drives[i].ID, c.drives[i].ID);
    }
  }
}

TEST(VirtualMachineTest, InstallerFileOperationsAcceptAnAbsentRecord) {
  EXPECT_EQ(WindowsInstallerFile(nullptr), "");
  // Has no result to compare: the check is that the call returns without touching the null record.
  SetWindowsInstallerFile(nullptr, "/new.iso");
}

TEST(VirtualMachineTest, StringShowsNameIDAndDataDir) {
  VirtualMachine vm;
  vm.Name = "win11";
  // The upper-case input against the lower-case text expected below shows that the ID is printed
  // in lower case, not as it was typed.
  vm.ID = *Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  vm.Paths.DataDir = "/var/lib/quorvel/win11";
  EXPECT_EQ(
      vm.String(),
      "(Name: win11, ID: 6ba7b810-9dad-11d1-80b4-00c04fd430c8, Path: /var/lib/quorvel/win11)");
}

// In JSON a section appears even when all its marked fields are left out, hence the bare
// "software":{} and "acpi":{}, while unset capabilities are written as null. Device lists that are
// empty do not appear at all. Since the whole text is compared, adding, renaming or moving a field
// in the record's output requires a change here.
TEST(VirtualMachineTest, EmptyRecordWritesEverySectionButNoOmittedField) {
  const VirtualMachine vm;
  EXPECT_EQ(vm.ToJSON(),
            R"({"version":"","name":"","hostname":"","id":"00000000-0000-0000-0000-000000000000",)"
            R"("sandbox":{"enabled":false},)"
            R"("spice":{"port":0,"addr":"","disable_ticketing":false,"image_compression":false,)"
            R"("seamless_migration":false},)"
            R"("watchdog":{"enabled":false,"action":"","model":""},)"
            R"("hypervisor":{"optimized":false,"virtualizer":""},)"
            R"("boot":{"order":""},"clock":{"base":""},"software":{},)"
            R"("firmware":{"rom":"","variables":""},)"
            R"("baseboard":{"vendor":"","serial":"","version":"","product":"","asset_tag":""},)"
            R"("system":{"family":"","name":"","vendor":"","serial":"","uuid":"","sku":"",)"
            R"("version":""},)"
            R"("chassis":{"asset_tag":"","serial":"","type":"","vendor":"","version":""},)"
            R"("acpi":{},)"
            R"("processor":{"sockets":0,"cores":0,"threads":0,"capabilities":null,)"
            R"("hyperthreads":0},)"
            R"("memory":{"size":0}})");
  // XML keeps what JSON drops: the empty software fields, the firmware vendor, version and date,
  // and the paths and host endpoint. Unset capabilities and empty lists leave no element.
  EXPECT_EQ(vm.ToXML(),
            "<VirtualMachine><Version></Version><Name></Name><Hostname></Hostname>"
            "<ID>00000000-0000-0000-0000-000000000000</ID>"
            "<Sandbox><Enabled>false</Enabled></Sandbox>"
            "<Spice><Port>0</Port><Addr></Addr><DisableTicketing>false</DisableTicketing>"
            "<ImageCompression>false</ImageCompression>"
            "<SeamlessMigration>false</SeamlessMigration></Spice>"
            "<Watchdog><Enabled>false</Enabled><Action></Action><Model></Model></Watchdog>"
            "<Hypervisor><Optimized>false</Optimized><Virtualizer></Virtualizer></Hypervisor>"
            "<Boot><Order></Order></Boot><Clock><Base></Base></Clock>"
            "<Software><OS></OS><Edition></Edition><Locale></Locale><Keyboard></Keyboard>"
            "<Status></Status><ActiveUser></ActiveUser></Software>"
            "<Firmware><Vendor></Vendor><Version></Version><Date></Date><ROM></ROM>"
            "<Variables></Variables></Firmware>"
            "<Baseboard><Vendor></Vendor><Serial></Serial><Version></Version><Product></Product>"
            "<AssetTag></AssetTag></Baseboard>"
            "<System><Family></Family><Name></Name><Vendor></Vendor><Serial></Serial><UUID></UUID>"
            "<SKU></SKU><Version></Version></System>"
            "<Chassis><AssetTag></AssetTag><Serial></Serial><Type></Type><Vendor></Vendor>"
            "<Version></Version></Chassis>"
            "<ACPI></ACPI>"
            "<Processor><Sockets>0</Sockets><Cores>0</Cores><Threads>0</Threads>"
            "<Hyperthreads>0</Hyperthreads></Processor>"
            "<Memory><Size>0</Size></Memory>"
            "<Paths><LogDir></LogDir><RuntimeDir></RuntimeDir><DataDir></DataDir>"
            "<ImageDir></ImageDir><TempDir></TempDir></Paths>"
            "<HostFSEndpoint></HostFSEndpoint></VirtualMachine>");
}

TEST(VirtualMachineTest, OmitsEmptyMarkedFieldsInJSONOnly) {
  VirtualMachine vm;
  vm.Software.Status = "OSInstalled";
  // Makes the list present but empty, which JSON writes as [] where an unset one gives null.
  vm.Processor.Capabilities.emplace();
  vm.Graphics.push_back(device("qxl"));
  vm.Drives.push_back(drive("root", ""));
  vm.Net.emplace_back().Type = "user";
  vm.Net.back().MAC = "52:54:00:00:00:01";
  vm.ACPI.Tables = {"a.bin"};
  // This path and the endpoint below are given values so that their absence from the JSON shows
  // they are left out even when set, not merely when empty.
  vm.Paths.DataDir = "/data";
  vm.HostFSEndpoint = "unix:///hostfs";
  const std::string json = vm.ToJSON();
  struct Case {
    // The fragments include closing braces or brackets where extra fields matter:
    // "software":{"status":"OSInstalled"} would not match if an empty sibling were written too.
    const char *fragment;
    bool present;
  } cases[] = {
      {R"("software":{"status":"OSInstalled"})", true},
      {R"("capabilities":[])", true},
      {R"("graphics":[{"type":"qxl"}])", true},
      {R"("drives":[{"id":"root","format":"","file":"","interface":"","serial":"","media":"",)"
       R"("cache":"","readonly":""}])",
       true},
      {R"("net":[{"type":"user","id":"","device":"","mac":"52:54:00:00:00:01"}])", true},
      {R"("acpi":{"tables":["a.bin"]})", true},
      {R"("tpm")", false},
      {R"("sound")", false},
      {R"("port_forward")", false},
      {"/data", false},
      {"hostfs", false},
      {"Paths", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fragment);
    EXPECT_EQ(json.find(c.fragment) != std::string::npos, c.present) << json;
  }
  const std::string xml = vm.ToXML();
  // Each list entry becomes its own element named after the list, with no wrapper around the
  // entries.
  EXPECT_NE(xml.find("<Drives><ID>root</ID><Format></Format>"), std::string::npos);
  // The zero size is written in XML, although the JSON fragment for the same drive ends without
  // one.
  EXPECT_NE(xml.find("<Size>0</Size></Drives>"), std::string::npos);
  EXPECT_NE(xml.find("<ACPI><Tables>a.bin</Tables></ACPI>"), std::string::npos);
  EXPECT_NE(xml.find("<Threads>0</Threads><Hyperthreads>"), std::string::npos);  // no capabilities
  EXPECT_NE(xml.find("<DataDir>/data</DataDir>"), std::string::npos);
  EXPECT_NE(xml.find("<HostFSEndpoint>unix:///hostfs</HostFSEndpoint>"), std::string::npos);
  EXPECT_EQ(xml.find("<TPM>"), std::string::npos);
}

TEST(VirtualMachineTest, EscapesTextsInJSONAndXML) {
  struct Case {
    // Must be a std::string with a length, not a C string: one row begins with a zero byte and
    // would otherwise be empty.
    std::string text;
    std::string json;  // the "name" value between its quotes
    std::string xml;   // the content of <Name>
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"<a href='x'>&\"</a>", R"(\u003ca href='x'\u003e\u0026\"\u003c/a\u003e)",
       "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;"},
      {"back\\slash/", R"(back\\slash/)", "back\\slash/"},
      {"\t\n\r\b\f", R"(\t\n\r\b\f)", "&#x9;&#xA;&#xD;\uFFFD\uFFFD"},
      {std::string("\x00\x01\x1f\x7f", 4),
       R"(\u0000\u0001\u001f)"
       "\x7f",
       "\uFFFD\uFFFD\uFFFD\x7f"},
      {"\u2028 \u2029", R"(\u2028 \u2029)", "\u2028 \u2029"},
      {"gr\u00fc\u00dfe \U0001F600", "gr\u00fc\u00dfe \U0001F600", "gr\u00fc\u00dfe \U0001F600"},
      {"\uFFFD", "\uFFFD", "\uFFFD"},  // a real replacement character stays as it is
      {"\uFFFE", "\uFFFE", "\uFFFD"},  // not an XML character
      {"a\xff"
       "b",
       R"(a\ufffdb)",
       "a\uFFFD"
       "b"},
      {"\xe2\x80", R"(\ufffd\ufffd)", "\uFFFD\uFFFD"},  // truncated sequence, byte by byte
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", R"(\ufffd\ufffd)", "\uFFFD\uFFFD"},                  // overlong '/'
  };
  for (const auto &c : cases) {
    // Prints the text in escaped form, so rows with control or invalid bytes can still be told
    // apart in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.text));
    VirtualMachine vm;
    vm.Name = c.text;
    const std::string json = vm.ToJSON();
    // Anchored on both sides so that the whole value is compared: "plain text" is searched as
    // ,"name":"plain text","hostname". The system section has a "name" as well, but "vendor"
    // follows it, so it cannot match by mistake.
    const std::string want_json = R"(,"name":")" + c.json + R"(","hostname")";
    EXPECT_NE(json.find(want_json), std::string::npos) << json.substr(0, 80);
    const std::string xml = vm.ToXML();
    // The system section also writes a Name element, an empty one here; it cannot satisfy the
    // search as long as no row expects empty text.
    const std::string want_xml = "<Name>" + c.xml + "</Name>";
    EXPECT_NE(xml.find(want_xml), std::string::npos) << xml.substr(0, 80);
  }
}

}  // namespace
}  // namespace qd::domain
