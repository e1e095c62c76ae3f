# A long path between two network namespaces: a TUN device in each, joined by pathemu, which
# forwards both ways at a rate, with a one-way delay and a drop-tail queue. Source it, then
#
#   path_up PATHEMU RATE DELAY_MS QUEUE [ARGS...]  # e.g. path_up build/tools/pathemu/pathemu 100M 50 1250000
#   ip netns exec "$path_server_ns" ...    # the server side, $path_server_addr
#   ip netns exec "$path_client_ns" ...    # the client side, $path_client_addr
#                                          # (devices $path_server_dev and $path_client_dev)
#   path_down                              # also safe when path_up failed half-way
#
# RATE in bit/s (k, M, G), QUEUE in bytes or packets (500p); ARGS go to pathemu as they are
# (-b PERIOD_MS: delivery in batches, -j JITTER_MS: jitter). Names carry our PID, so runs beside
# each other never meet; path_down ends only the emulator it started, by its PID. Callers that are
# not bash scripts (the tests) make the same path with scripts/lib/path.

path_client_addr=10.203.0.1
path_server_addr=10.203.0.2
path_client_dev=pc$$
path_server_dev=ps$$
path_client_ns=
path_server_ns=
path_emu_pid=
path_emu_log=

path_up() {
    local pathemu=$1 rate=$2 delay=$3 queue=$4 ns dev i
    shift 4
    path_down
    path_client_ns=path-$$-c
    path_server_ns=path-$$-s
    path_emu_log=$(mktemp /tmp/path-$$-XXXXXX)
    for ns in "$path_client_ns" "$path_server_ns"; do
        ip netns add "$ns" || return 1
        ip -n "$ns" link set lo up || return 1
    done
    path_devices "$path_client_ns" "$path_server_ns" || return 1
    path_emulator_argv "$pathemu" "$rate" "$delay" "$queue" "$@"
    "${path_argv[@]}" >"$path_emu_log" 2>&1 &
    path_emu_pid=$!
    for i in $(seq 100); do
        if grep -q '^ready$' "$path_emu_log"; then break; fi
        if ! kill -0 "$path_emu_pid" 2>/dev/null; then
            cat "$path_emu_log" >&2
            return 1
        fi
        sleep 0.05
    done
    grep -q '^ready$' "$path_emu_log" || return 1
    # One round trip, so that no measurement waits for the first one.
    ip netns exec "$path_client_ns" ping -q -c 1 -W 5 "$path_server_addr" >/dev/null
}

# The TUN devices in the client's and the server's namespace, with their addresses.
path_devices() {
    local client_ns=$1 server_ns=$2
    # TUN devices that outlive no one: made here, attached by pathemu, gone with the namespace.
    ip -n "$client_ns" tuntap add mode tun name "$path_client_dev" || return 1
    ip -n "$server_ns" tuntap add mode tun name "$path_server_dev" || return 1
    ip -n "$client_ns" addr add "$path_client_addr/30" dev "$path_client_dev" || return 1
    ip -n "$server_ns" addr add "$path_server_addr/30" dev "$path_server_dev" || return 1
    # Packets wait in the emulator's queue, not in front of the device.
    ip -n "$client_ns" link set "$path_client_dev" txqueuelen 10000 up || return 1
    ip -n "$server_ns" link set "$path_server_dev" txqueuelen 10000 up || return 1
    path_client_ns=$client_ns
    path_server_ns=$server_ns
}

# The emulator's command line for the devices of path_devices, into path_argv.
path_emulator_argv() { # PATHEMU RATE DELAY_MS QUEUE [ARGS...]
    path_argv=("$1" -r "$2" -d "$3" -q "$4" "${@:5}" "$path_client_ns" "$path_client_dev" "$path_server_ns" "$path_server_dev")
}

# Ends the emulator (its counters go to stderr) and removes what path_up made.
path_down() {
    if [ -n "$path_emu_pid" ]; then
        kill -TERM "$path_emu_pid" 2>/dev/null || true
        wait "$path_emu_pid" 2>/dev/null || true
        grep -v '^ready$' "$path_emu_log" >&2 || true
        path_emu_pid=
    fi
    if [ -n "$path_client_ns" ]; then ip netns del "$path_client_ns" 2>/dev/null || true; fi
    if [ -n "$path_server_ns" ]; then ip netns del "$path_server_ns" 2>/dev/null || true; fi
    if [ -n "$path_emu_log" ]; then rm -f "$path_emu_log"; fi
    path_client_ns=
    path_server_ns=
    path_emu_log=
}
