# The servers that a viewer runs against in scripts, for scripts/demo, the
# scripts in bench/ and tests/package/check_package (the C++ tests have theirs
# in tests/support/servers.h): an X server with a window manager, private
# D-Bus buses and QEMU serving SPICE. Sourcing it makes a work directory,
# $work; every process started here or handed to stop_at_exit is stopped, and
# $work removed, when the sourcing script exits. Each server logs to $work,
# and a server that does not come up within a minute ends the script with its
# log.
#
#   source scripts/lib/servers.sh
#   start_x_server          Xvfb with openbox; exports DISPLAY
#   start_session_bus       exports DBUS_SESSION_BUS_ADDRESS
#   start_system_bus        a permissive private system bus; exports DBUS_SYSTEM_BUS_ADDRESS
#   start_qemu SOCKET       QEMU serving SPICE on a unix socket, without a password
#   stop_at_exit PID        another process to stop when the script exits

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-${0##*/}.XXXXXX")
server_pids=()

stop_at_exit() {
  server_pids+=("$1")
}

stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_servers EXIT

# Prints the first line that a server writes to FILE (its fd 3), waiting up to
# a minute for it; fails with the server's LOG otherwise.
first_line() {
  local file=$1 what=$2 log=$3 _
  for _ in $(seq 600); do
    if [[ -s $file ]]; then
      head -n1 "$file"
      return 0
    fi
    sleep 0.1
  done
  echo "$what did not start:" >&2
  cat "$log" >&2
  return 1
}

# Xvfb picks a free display number itself, as in the C++ tests' XServer: the
# first whose abstract socket it can bind, without lock files.
start_x_server() {
  local display _
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  stop_at_exit $!
  display=$(first_line "$work/display" Xvfb "$work/xvfb.log") || return 1
  export DISPLAY=:$display
  # Full screen needs a window manager.
  HOME=$work openbox --sm-disable >"$work/openbox.log" 2>&1 &
  stop_at_exit $!
  # openbox is ready once it names itself on the root window.
  for _ in $(seq 600); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  echo "openbox did not start:" >&2
  cat "$work/openbox.log" >&2
  return 1
}

start_session_bus() {
  local address
  dbus-daemon --session --nofork --print-address=3 3>"$work/session-bus" \
    2>"$work/session-bus.log" &
  stop_at_exit $!
  address=$(first_line "$work/session-bus" "the session bus" "$work/session-bus.log") || return 1
  export DBUS_SESSION_BUS_ADDRESS=$address
}

start_system_bus() {
  local address
  cat >"$work/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$work/system-bus.conf" --nofork --print-address=3 \
    3>"$work/system-bus.address" 2>"$work/system-bus.log" &
  stop_at_exit $!
  address=$(first_line "$work/system-bus.address" "the system bus" "$work/system-bus.log") ||
    return 1
  export DBUS_SYSTEM_BUS_ADDRESS=$address
}

# The guest boots memtest86+ for a live screen, or shows the BIOS screen when
# memtest86+ is not installed.
start_qemu() {
  local sock=$1 _
  local args=(-machine pc -m 64 -display none -nodefaults -vga qxl
    -spice "unix=on,addr=$sock,disable-ticketing=on")
  local kernel=/boot/memtest86+x64.bin
  [[ -r $kernel ]] && args+=(-kernel "$kernel")
  qemu-system-x86_64 "${args[@]}" 2>"$work/qemu.log" &
  stop_at_exit $!
  for _ in $(seq 600); do
    [[ -S $sock ]] && return 0
    sleep 0.1
  done
  echo "QEMU did not start:" >&2
  cat "$work/qemu.log" >&2
  return 1
}
