// One description of every record's fields, in field order, shared by the
// renderings here and by the TOML reader, so the three cannot drift apart.
// Internal to the configuration model and its reader.
#pragma once

#include <string_view>
#include <type_traits>

#include "internal/core/domain/virtual_machine.h"

namespace qd::domain::schema {

enum class Omit { Never, WhenEmpty };

struct Field {
  std::string_view name;  // the field's name, which is also its XML element name
  // The TOML and JSON key; empty for a field that is never read from TOML
  // nor written to JSON.
  std::string_view key;
  Omit omit = Omit::Never;  // whether JSON leaves the field out when empty

  bool Keyed() const { return !key.empty(); }
};

// Schema<R>::Visit(record, visitor) calls visitor(Field, member) for each
// field of R in order; `record` may be const.
template <typename R>
struct Schema;

template <typename T>
concept Record = requires {
  Schema<std::remove_const_t<T>>::kIsRecord;
};

#define QD_SCHEMA_BEGIN(Type)                  \
  template <>                                  \
  struct Schema<Type> {                        \
    static constexpr bool kIsRecord = true;    \
    template <typename Self, typename Visitor> \
    static void Visit(Self &r, Visitor &&v) {
#define QD_FIELD(Member, key, omit) v(Field{#Member, key, Omit::omit}, r.Member);
#define QD_SCHEMA_END \
  }                   \
  }                   \
  ;

QD_SCHEMA_BEGIN(Sandbox)
QD_FIELD(Enabled, "enabled", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Spice)
QD_FIELD(Port, "port", Never)
QD_FIELD(Addr, "addr", Never)
QD_FIELD(DisableTicketing, "disable_ticketing", Never)
QD_FIELD(ImageCompression, "image_compression", Never)
QD_FIELD(SeamlessMigration, "seamless_migration", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Watchdog)
QD_FIELD(Enabled, "enabled", Never)
QD_FIELD(Action, "action", Never)
QD_FIELD(Model, "model", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Hypervisor)
QD_FIELD(Optimized, "optimized", Never)
QD_FIELD(Virtualizer, "virtualizer", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Boot)
QD_FIELD(Order, "order", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Clock)
QD_FIELD(Base, "base", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Software)
QD_FIELD(OS, "os", WhenEmpty)
QD_FIELD(Edition, "edition", WhenEmpty)
QD_FIELD(Locale, "locale", WhenEmpty)
QD_FIELD(Keyboard, "keyboard", WhenEmpty)
QD_FIELD(Status, "status", WhenEmpty)
QD_FIELD(ActiveUser, "active_user", WhenEmpty)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Firmware)
QD_FIELD(Vendor, "vendor", WhenEmpty)
QD_FIELD(Version, "version", WhenEmpty)
QD_FIELD(Date, "date", WhenEmpty)
QD_FIELD(ROM, "rom", Never)
QD_FIELD(Variables, "variables", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Baseboard)
QD_FIELD(Vendor, "vendor", Never)
QD_FIELD(Serial, "serial", Never)
QD_FIELD(Version, "version", Never)
QD_FIELD(Product, "product", Never)
QD_FIELD(AssetTag, "asset_tag", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(System)
QD_FIELD(Family, "family", Never)
QD_FIELD(Name, "name", Never)
QD_FIELD(Vendor, "vendor", Never)
QD_FIELD(Serial, "serial", Never)
QD_FIELD(UUID, "uuid", Never)
QD_FIELD(SKU, "sku", Never)
QD_FIELD(Version, "version", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Chassis)
QD_FIELD(AssetTag, "asset_tag", Never)
QD_FIELD(Serial, "serial", Never)
QD_FIELD(Type, "type", Never)
QD_FIELD(Vendor, "vendor", Never)
QD_FIELD(Version, "version", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(ACPI)
QD_FIELD(Tables, "tables", WhenEmpty)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Processor)
QD_FIELD(Sockets, "sockets", Never)
QD_FIELD(Cores, "cores", Never)
QD_FIELD(Threads, "threads", Never)
QD_FIELD(Capabilities, "capabilities", Never)
QD_FIELD(Hyperthreads, "hyperthreads", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Memory)
QD_FIELD(Size, "size", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Graphics)
QD_FIELD(Type, "type", Never)
QD_FIELD(Model, "model", WhenEmpty)
QD_FIELD(Domain, "domain", WhenEmpty)
QD_FIELD(Bus, "bus", WhenEmpty)
QD_FIELD(Slot, "slot", WhenEmpty)
QD_FIELD(Function, "function", WhenEmpty)
QD_FIELD(RomFile, "rom_file", WhenEmpty)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Drive)
QD_FIELD(ID, "id", Never)
QD_FIELD(Format, "format", Never)
QD_FIELD(File, "file", Never)
QD_FIELD(Interface, "interface", Never)
QD_FIELD(Serial, "serial", Never)
QD_FIELD(Media, "media", Never)
QD_FIELD(Cache, "cache", Never)
QD_FIELD(ReadOnly, "readonly", Never)
QD_FIELD(Size, "size", WhenEmpty)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Net)
QD_FIELD(Type, "type", Never)
QD_FIELD(ID, "id", Never)
QD_FIELD(Device, "device", Never)
QD_FIELD(MAC, "mac", WhenEmpty)
QD_FIELD(Model, "model", WhenEmpty)
QD_FIELD(VLan, "vlan", WhenEmpty)
QD_FIELD(ParentDev, "parent_dev", WhenEmpty)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(TPM)
QD_FIELD(Model, "model", Never)
QD_FIELD(Version, "version", Never)
QD_FIELD(LogLevel, "log_level", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(Sound)
QD_FIELD(Model, "model", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(PortForward)
QD_FIELD(Protocol, "protocol", Never)
QD_FIELD(HostPort, "host_port", Never)
QD_FIELD(GuestPort, "guest_port", Never)
QD_SCHEMA_END

// Paths has TOML keys of its own when read apart, but inside a machine's
// configuration it is never read, so its keys play no part here.
QD_SCHEMA_BEGIN(Paths)
QD_FIELD(LogDir, "", Never)
QD_FIELD(RuntimeDir, "", Never)
QD_FIELD(DataDir, "", Never)
QD_FIELD(ImageDir, "", Never)
QD_FIELD(TempDir, "", Never)
QD_SCHEMA_END

QD_SCHEMA_BEGIN(VirtualMachine)
QD_FIELD(Version, "version", Never)
QD_FIELD(Name, "name", Never)
QD_FIELD(Hostname, "hostname", Never)
QD_FIELD(ID, "id", Never)
QD_FIELD(Sandbox, "sandbox", Never)
QD_FIELD(Spice, "spice", Never)
QD_FIELD(Watchdog, "watchdog", Never)
QD_FIELD(Hypervisor, "hypervisor", Never)
QD_FIELD(Boot, "boot", Never)
QD_FIELD(Clock, "clock", Never)
QD_FIELD(Software, "software", Never)
QD_FIELD(Firmware, "firmware", Never)
QD_FIELD(Baseboard, "baseboard", Never)
QD_FIELD(System, "system", Never)
QD_FIELD(Chassis, "chassis", Never)
QD_FIELD(ACPI, "acpi", Never)
QD_FIELD(Processor, "processor", Never)
QD_FIELD(Memory, "memory", Never)
QD_FIELD(Graphics, "graphics", WhenEmpty)
QD_FIELD(Drives, "drives", WhenEmpty)
QD_FIELD(Net, "net", WhenEmpty)
QD_FIELD(TPM, "tpm", WhenEmpty)
QD_FIELD(Sound, "sound", WhenEmpty)
QD_FIELD(PortForwards, "port_forward", WhenEmpty)
QD_FIELD(Paths, "", Never)
QD_FIELD(HostFSEndpoint, "", Never)
QD_SCHEMA_END

#undef QD_SCHEMA_BEGIN
#undef QD_FIELD
#undef QD_SCHEMA_END

}  // namespace qd::domain::schema
