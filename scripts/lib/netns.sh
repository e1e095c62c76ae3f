# shellcheck shell=bash
# Network namespaces, veth pairs, tbf shapers and nginx for the demo, the benchmarks and (through
# scripts/lib/netns) the tests: each command written once. Source it from bash.
#
# Every function notes what it made. netns_cleanup removes exactly that and nothing else: the
# processes by the PIDs it started, the namespaces and directories by the names it made; other
# runs on the machine are never touched. netns_cleanup_on_exit runs it however the script ends.

# Prefix of error lines; set it before sourcing to name the script otherwise.
netns_who=${netns_who:-$(basename "$0")}
netns_made=() # namespaces, oldest first
netns_pids=() # processes started in them
netns_dirs=() # scratch directories
netns_pid=    # the process netns_start started last

netns_fail() {
    echo "$netns_who: $*" >&2
    return 1
}

# NAME: a namespace with its loopback up (without it even 127.0.0.1 is unreachable).
netns_add() {
    local name=$1
    ip netns add "$name" || return 1
    netns_made+=("$name")
    if ! ip -n "$name" link set lo up; then
        netns_del "$name"
        netns_fail "loopback up in namespace $name failed"
    fi
}

# NAME: deletes a namespace; the veth ends in it go with it, and so does its peer end.
netns_del() {
    local name=$1 n kept=()
    ip netns del "$name" 2>/dev/null || true
    for n in "${netns_made[@]}"; do [ "$n" = "$name" ] || kept+=("$n"); done
    netns_made=("${kept[@]}")
}

# NS_A DEV_A ADDR_A NS_B DEV_B ADDR_B: a veth pair from DEV_A in NS_A to DEV_B in NS_B (the same
# namespace twice is allowed), addresses with their prefix length ("10.201.0.1/30", "-" for none;
# several separated by commas, IPv6 ones too: "10.201.0.1/30,fd00:201::1/64"), both ends up. The
# ends are made inside the namespaces, so their names never meet another run's.
netns_veth() {
    [ $# -eq 6 ] || netns_fail "netns_veth: NS_A DEV_A ADDR_A NS_B DEV_B ADDR_B" || return 1
    ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
    netns_addr "$1" "$2" "$3" && netns_addr "$4" "$5" "$6" || return 1
    ip -n "$1" link set "$2" up && ip -n "$4" link set "$5" up
}

# NS DEV ADDRS: the addresses of netns_veth on DEV. An IPv6 address skips duplicate address
# detection (nodad): otherwise it stays tentative, unusable, for a second or two after the link
# comes up.
netns_addr() {
    local a
    [ "$3" != - ] || return 0
    for a in ${3//,/ }; do
        case $a in
            *:*) ip -n "$1" addr add "$a" dev "$2" nodad || return 1 ;;
            *) ip -n "$1" addr add "$a" dev "$2" || return 1 ;;
        esac
    done
}

# NS DEV CPUS: what arrives on DEV is handed to one of CPUS (a list as taskset takes it: "1,4,7";
# "-": none, as a device is made) by receive packet steering, instead of being processed inside
# the call that sent it. Without it a veth carries a packet through the peer's whole stack (a
# router's forwarding and shaper, the far end's echo reply) inside the send call of the process
# that sent it, on its CPU: a prober's requests then leave no faster than the path handles them
# (24 us apart here, as slow as a 500 Mbit/s shaper), as no NIC makes them. Give each namespace
# that stands for another machine CPUs of its own, and the processes that send into the path
# others again: the steering picks a CPU by the flow's hash, the same in every list of one length,
# so two namespaces steered to the same list would share one CPU.
netns_steer() {
    local ns=$1 dev=$2 mask=0
    [ "$3" = - ] || mask=$(awk -v list="$3" 'BEGIN { n = split(list, c, ","); for (i = 1; i <= n; i++) bit[c[i]] = 1
           s = ""; for (g = 0; g * 32 <= 1023; g++) { v = 0; any = 0
             for (b = 31; b >= 0; b--) { v = v * 2 + ((g * 32 + b) in bit); if ((g * 32 + b) in bit) any = 1 }
             w[g] = v; if (any) top = g }
           for (g = top; g >= 0; g--) s = s sprintf("%08x", w[g]) (g ? "," : ""); print s }')
    ip netns exec "$ns" sh -c "echo $mask > /sys/class/net/$dev/queues/rx-0/rps_cpus" ||
        netns_fail "receive steering on $dev in $ns failed"
}

# NS DEV RATE [BURST]: tbf on what leaves DEV, at RATE as tc writes it ("10mbit"); a burst of one
# full Ethernet frame (1514 bytes) unless given, so that back-to-back packets leave spaced.
# Replaces what was there: call it again for the next rate.
netns_tbf() {
    tc -n "$1" qdisc replace dev "$2" root tbf rate "$3" burst "${4:-1514}" latency 100ms
}

# NS ADDRESS: one echo, so that the neighbour is resolved before anything is measured.
netns_reach() {
    # Up to three echoes: under a full parallel test run the first one can go to a neighbour entry
    # that is still being resolved (seen: an IPv6 router address missed its one echo of 2 s).
    local try
    for try in 1 2 3; do
        ip netns exec "$1" ping -q -c 1 -W 2 "$2" >/dev/null && return 0
    done
    return 1
}

# NS COMMAND...: COMMAND in NS in the background; its PID in netns_pid (ip netns exec execs in
# place, so the PID is the command's own). Redirect the call to redirect the command.
netns_start() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@" &
    netns_pid=$!
    netns_pids+=("$netns_pid")
}

# PID: whether a process is there and has not ended (an ended child stays a zombie until reaped).
netns_running() {
    local state
    state=$(awk '/^State:/ { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

# PID [SIGNAL]: ends a process that netns_start started (SIGTERM unless given), waits up to 5 s
# for it, then kills it. Any other PID is left alone.
netns_stop() {
    local pid=$1 signal=${2:-TERM} p kept=() ours=
    for p in "${netns_pids[@]}"; do
        if [ "$p" = "$pid" ]; then ours=1; else kept+=("$p"); fi
    done
    [ -n "$ours" ] || return 0
    netns_pids=("${kept[@]}")
    kill -"$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        netns_running "$pid" || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# VAR [TEMPLATE]: a scratch directory (mktemp -d TEMPLATE), its path in VAR.
netns_tempdir() {
    local dir
    dir=$(mktemp -d ${2:+"$2"}) || return 1
    netns_dirs+=("$dir")
    printf -v "$1" %s "$dir"
}

# DIR NAME...: a test CA (DIR/tls/ca.pem) and for each NAME a certificate of its own that it
# signed (DIR/tls/NAME.pem, NAME.key), for NAME and the loopback addresses 127.0.0.1, 127.0.0.2
# and ::1, and the addresses in netns_tls_ips (blank-separated). netns_nginx_config serves each
# over TLS.
netns_tls() {
    local dir=$1/tls name ips=IP:127.0.0.1,IP:127.0.0.2,IP:::1 ip
    shift
    for ip in ${netns_tls_ips:-}; do ips+=",IP:$ip"; done
    mkdir -p "$dir" || return 1
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vexa test CA" \
        -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || netns_fail "test CA not made" || return 1
    for name in "$@"; do
        openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/$name.key" \
            -out "$dir/$name.csr" 2>/dev/null &&
            printf 'subjectAltName=DNS:%s,%s\n' "$name" "$ips" >"$dir/$name.ext" &&
            openssl x509 -req -days 2 -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
                -CAcreateserial -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null ||
            netns_fail "certificate of $name not made" || return 1
    done
}

# DIR [LIMIT]: nginx's configuration for serving DIR/www on port 80 of every address of the
# namespace, IPv4 and IPv6 (127.0.0.1:80 and [::1]:80 among them), in DIR/nginx.conf: one
# process in the foreground (its PID is the server's), running as root, so that it reads DIR
# wherever DIR is, and writing only into DIR. LIMIT caps every response at that many bytes a
# second. With certificates from netns_tls, also on port 443 of every address over TLS 1.2 and
# 1.3, a server for each name with its certificate, the first the default. Files DIR/conf.d/*.conf
# add servers of their own. The command that runs it is in netns_nginx_argv.
netns_nginx_config() {
    local dir=$1 limit= tls= pem name default=" default_server ipv6only=on"
    if [ -n "${2:-}" ]; then limit="limit_rate $2;"; fi
    for pem in "$dir"/tls/*.pem; do
        name=$(basename "$pem" .pem)
        [ -f "$dir/tls/$name.key" ] && [ "$name" != ca ] || continue
        tls+="
  server {
    listen 443 ssl${default% ipv6only=on};
    listen [::]:443 ssl$default;
    server_name $name;
    ssl_certificate $pem;
    ssl_certificate_key $dir/tls/$name.key;
    root $dir/www;
    $limit
  }"
        default=
    done
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  # Debian's stock pairing: full frames from sendfile, not one short segment per call.
  sendfile on;
  tcp_nopush on;
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 80;
    listen [::]:80 ipv6only=on;
    root $dir/www;
    $limit
  }$tls
  include $dir/conf.d/*.conf;
}
EOF
    netns_nginx_argv=(nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log")
}

# NS DIR [LIMIT]: nginx in NS serving DIR/www (see netns_nginx_config), answering on
# 127.0.0.1:80 and [::1]:80 when this returns; its PID in netns_nginx_pid. Fails with nginx's error log.
netns_nginx() {
    local ns=$1 dir=$2
    netns_nginx_config "$dir" "${3:-}"
    netns_start "$ns" "${netns_nginx_argv[@]}"
    netns_nginx_pid=$netns_pid
    for _ in $(seq 100); do
        if ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/127.0.0.1/80 4<>/dev/tcp/::1/80' 2>/dev/null; then return 0; fi
        netns_running "$netns_nginx_pid" || break
        sleep 0.05
    done
    echo "$netns_who: nginx did not start:" >&2
    cat "$dir/error.log" >&2 || true
    return 1
}

# Removes what the functions above made, newest first: processes, namespaces, directories.
netns_cleanup() {
    local i
    for ((i = ${#netns_pids[@]} - 1; i >= 0; i--)); do netns_stop "${netns_pids[i]}"; done
    for ((i = ${#netns_made[@]} - 1; i >= 0; i--)); do ip netns del "${netns_made[i]}" 2>/dev/null || true; done
    for ((i = ${#netns_dirs[@]} - 1; i >= 0; i--)); do rm -rf "${netns_dirs[i]}"; done
    netns_made=() netns_dirs=()
}

# netns_cleanup at exit, also after an error (set -e), Ctrl-C or SIGTERM.
netns_cleanup_on_exit() {
    trap netns_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}
