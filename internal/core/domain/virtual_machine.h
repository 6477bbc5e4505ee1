// The configuration record of one virtual machine, as the system daemon keeps
// it, with the questions the launcher asks of it and its renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/uuid.h"

namespace qd::domain {

// Every record is a plain value: it owns its texts, lists and sections and
// enforces no invariants. An empty field is "", false, 0 or no elements.

struct Sandbox {
  bool Enabled = false;
};

struct Spice {
  std::int64_t Port = 0;
  std::string Addr;  // file name of the SPICE socket inside the runtime directory
  bool DisableTicketing = false;
  bool ImageCompression = false;
  bool SeamlessMigration = false;
};

struct Watchdog {
  bool Enabled = false;
  std::string Action;
  std::string Model;
};

struct Hypervisor {
  bool Optimized = false;
  std::string Virtualizer;
};

struct Boot {
  std::string Order;
};

struct Clock {
  std::string Base;
};

struct Software {
  std::string OS;
  std::string Edition;
  std::string Locale;
  std::string Keyboard;
  std::string Status;  // the installation stage, see the stage predicates
  std::string ActiveUser;
};

struct Firmware {
  std::string Vendor;
  std::string Version;
  std::string Date;
  std::string ROM;
  std::string Variables;
};

struct Baseboard {
  std::string Vendor;
  std::string Serial;
  std::string Version;
  std::string Product;
  std::string AssetTag;
};

struct System {
  std::string Family;
  std::string Name;
  std::string Vendor;
  std::string Serial;
  std::string UUID;  // plain text, never parsed
  std::string SKU;
  std::string Version;
};

struct Chassis {
  std::string AssetTag;
  std::string Serial;
  std::string Type;
  std::string Vendor;
  std::string Version;
};

struct ACPI {
  std::vector<std::string> Tables;
};

struct Processor {
  std::int64_t Sockets = 0;
  std::int64_t Cores = 0;
  std::int64_t Threads = 0;
  // Absent when the configuration never gave the list, which the JSON
  // rendering shows as null rather than [].
  std::optional<std::vector<std::string>> Capabilities;
  std::int64_t Hyperthreads = 0;
};

struct Memory {
  std::int64_t Size = 0;
};

struct Graphics {
  std::string Type;  // "passthrough" marks a host GPU handed to the guest
  std::string Model;
  std::string Domain;
  std::string Bus;
  std::string Slot;
  std::string Function;
  std::string RomFile;
};

struct Drive {
  std::string ID;  // "windows-installer" marks the Windows installer image
  std::string Format;
  std::string File;
  std::string Interface;
  std::string Serial;
  std::string Media;
  std::string Cache;
  std::string ReadOnly;  // text, not a boolean
  std::int64_t Size = 0;
};

struct Net {
  std::string Type;
  std::string ID;
  std::string Device;
  std::string MAC;
  std::string Model;
  std::string VLan;
  std::string ParentDev;
};

struct TPM {
  std::string Model;
  std::string Version;
  std::int64_t LogLevel = 0;
};

struct Sound {
  std::string Model;
};

struct PortForward {
  std::string Protocol;
  std::int64_t HostPort = 0;
  std::int64_t GuestPort = 0;
};

// Directories of the machine; never part of its configuration, filled by
// whoever loads the record.
struct Paths {
  std::string LogDir;
  std::string RuntimeDir;
  std::string DataDir;
  std::string ImageDir;
  std::string TempDir;
};

// Section types are named like the fields that hold them, so the fields
// spell their types with the namespace.
struct VirtualMachine {
  std::string Version;
  std::string Name;      // as users see it
  std::string Hostname;  // the guest's host name
  qd::Uuid ID;
  domain::Sandbox Sandbox;
  domain::Spice Spice;
  domain::Watchdog Watchdog;
  domain::Hypervisor Hypervisor;
  domain::Boot Boot;
  domain::Clock Clock;
  domain::Software Software;
  domain::Firmware Firmware;
  domain::Baseboard Baseboard;
  domain::System System;
  domain::Chassis Chassis;
  domain::ACPI ACPI;
  domain::Processor Processor;
  domain::Memory Memory;
  std::vector<domain::Graphics> Graphics;
  std::vector<Drive> Drives;
  std::vector<domain::Net> Net;
  std::vector<domain::TPM> TPM;
  std::vector<domain::Sound> Sound;
  std::vector<PortForward> PortForwards;
  domain::Paths Paths;
  std::string HostFSEndpoint;  // endpoint of the host file-system service

  // Installation stages. Each is true when Software.Status is its own value
  // or a later one; the stages form a partial order in which "VirtIOInstalled"
  // and "DriversInstalled" are alternatives and "NoOSInstalled" stands alone.
  // Any other status, or none, is no stage at all.
  bool NoOSInstalled() const;
  bool OSInstalled() const;
  bool VirtioInstalled() const;
  bool DriversInstalled() const;
  bool QuorvelInstalled() const;
  bool LookingGlassInstalled() const;
  bool GPUDriversInstalled() const;

  // True when a Graphics entry's Type is exactly "passthrough".
  bool HasGPUPassthrough() const;
  // A passthrough machine still waiting for its GPU drivers.
  bool InDriverInstallMode() const;

  // Compact JSON in field order: sections always written, fields marked as
  // such left out when empty, Paths and HostFSEndpoint never written.
  std::string ToJSON() const;
  // One XML element named VirtualMachine, children named by the fields.
  std::string ToXML() const;
  // "(Name: <Name>, ID: <ID>, Path: <Paths.DataDir>)".
  std::string String() const;
};

// The File of the first drive whose ID is "windows-installer", or "" when
// there is none or `vm` is null.
std::string WindowsInstallerFile(const VirtualMachine *vm);

// Sets the File of the first drive whose ID is "windows-installer" to `path`.
// Adds no drive when there is none; does nothing when `vm` is null.
void SetWindowsInstallerFile(VirtualMachine *vm, std::string_view path);

}  // namespace qd::domain
