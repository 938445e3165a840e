#!/usr/bin/env bash
# Two clients behind NAT routers and a server on a shared "public" segment, each in a network
# namespace of its own, for the peer-tunnel tests. Run as root, preferably inside a fresh
# network namespace (testing/netns-run); nothing it builds is connected to the machine's own
# network, and the addresses below exist only inside the namespaces it makes.
#
#   testing/nat/topology.sh <variant>        builds one topology, prints KEY=VALUE lines
#   testing/nat/topology.sh teardown <prefix> removes every namespace of that run
#
# Variants:
#   masquerade  both NATs rewrite to their public address and keep the source port
#   snat-plus3  NAT 2 is symmetric and hands out ports in steps of three: the client's tunnel
#               port reaches the server at port+3 and every other destination at port+6, so a
#               peer sees it 3 above the port the server reported
#   same-nat    both clients on one private segment behind NAT 1
#   drop        as masquerade, but NAT 2 passes UDP only to and from the server
#
# One client, for the NAT type probe; the server holds a second address (.2) and the client's
# probe uses local ports $STUN_PORT and $STUN_PORT+1:
#   open            client A on the public segment itself (.20), nothing filtered
#   sym-firewall    as open, but A's own firewall lets in only replies to what it sent
#   full-cone       NAT 1 maps A 1:1 (SNAT/DNAT), everything reaches A
#   restricted      as full-cone, but A's ports take in only hosts they sent to (recent)
#   port-restricted NAT 1 masquerades (only replies pass)
#   symmetric       NAT 1 masquerades with random ports (a new port per destination)
#   blocked         NAT 1 passes no UDP
#   gateway         as port-restricted, with public net 100.128.0.0/24 (a UPnP daemon refuses
#                   benchmarking addresses) and MINIUPNPD chains (iptables-legacy) for one
#
# Two clients, each behind a NAT of its own kind, for two engines that look for each other:
#   pair <kind A> <kind B>   A behind NAT 1 (or on the public segment at .20), B behind NAT 2
#                            (or at .21); kinds as the one-client variants open, sym-firewall,
#                            full-cone, restricted, port-restricted, symmetric, plus
#   no-stun                  as port-restricted, but STUN's ports (3478, 3479) are dropped: a
#                            client finds no STUN server though the rest of UDP passes
#
#   public 198.18.0.0/24: server .1 (holds the segment's bridge), NAT 1 .11, NAT 2 .12
#   behind NAT n: 10.n.0.0/24, router .1, client A .2 (behind NAT 1), client B .2 behind NAT 2
#                 or .3 behind NAT 1 in same-nat
# Routers drop whatever arrives unasked on their public side, as home routers do; that also
# keeps an early probe from a peer from leaving a conntrack entry that would take the port a
# later outgoing flow needs. Clients on one router's bridge always reach each other, also where
# br_netfilter sends bridged frames through the router's FORWARD chain.
set -euo pipefail

TUNNEL_PORT=${TUNNEL_PORT:-32000}
STUN_PORT=${STUN_PORT:-40000}
PUBLIC_NET=198.18.0
[ "${1:-}" = gateway ] && PUBLIC_NET=100.128.0
SERVER_ADDR=$PUBLIC_NET.1
PAIR_KINDS="open sym-firewall full-cone restricted port-restricted symmetric no-stun"

usage() {
  echo "usage: $0 masquerade|snat-plus3|same-nat|drop" >&2
  echo "       $0 open|sym-firewall|full-cone|restricted|port-restricted|symmetric|blocked|gateway" >&2
  echo "       $0 pair <kind A> <kind B>    (kinds: $PAIR_KINDS)" >&2
  echo "       $0 teardown <prefix>" >&2
  exit 2
}

die() {
  echo "topology: $*" >&2
  exit 1
}

teardown() {
  local prefix=$1 ns
  [[ $prefix =~ ^mvx[0-9]+$ ]] || die "teardown: '$prefix' is not a prefix this script made (mvx<pid>)"
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    case $ns in
      "$prefix"-*) ip netns del "$ns" 2>/dev/null || echo "topology: could not remove namespace $ns" >&2 ;;
    esac
  done
}

# Runs a step; on failure names it, removes what was built and ends the script.
step() {
  local what=$1
  shift
  local out
  if ! out=$("$@" 2>&1); then
    echo "topology: $what failed: $*" >&2
    [ -n "$out" ] && echo "$out" >&2
    teardown "$PREFIX"
    exit 1
  fi
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

new_ns() {
  local ns=$1
  step "creating namespace $ns" ip netns add "$ns"
  step "loopback up in $ns" in_ns "$ns" ip link set lo up
}

# A router with its public side "wan" on the server's bridge and a bridge "lan" for its clients.
add_router() {
  local n=$1 ns=$PREFIX-nat$1 addr=$PUBLIC_NET.1$1
  new_ns "$ns"
  step "link NAT $n to the public segment" \
    ip link add wan netns "$ns" type veth peer name "nat$n" netns "$SERVER_NS"
  step "NAT $n port on the public bridge" in_ns "$SERVER_NS" ip link set "nat$n" master pub up
  step "NAT $n public address" in_ns "$ns" ip addr add "$addr/24" dev wan
  step "NAT $n public side up" in_ns "$ns" ip link set wan up
  step "NAT $n private bridge" in_ns "$ns" ip link add lan type bridge
  step "NAT $n private address" in_ns "$ns" ip addr add "10.$n.0.1/24" dev lan
  step "NAT $n private side up" in_ns "$ns" ip link set lan up
  step "NAT $n forwarding" in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1
  step "NAT $n firewall" in_ns "$ns" sh -e -c '
    iptables -w -P FORWARD DROP
    iptables -w -A FORWARD -i lan -o wan -j ACCEPT
    iptables -w -A FORWARD -i lan -o lan -j ACCEPT
    iptables -w -A FORWARD -i wan -o lan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    iptables -w -A INPUT -i wan -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    iptables -w -A INPUT -i wan -j DROP'
  echo "NAT${n}_NS=$ns"
  echo "NAT${n}_ADDR=$addr"
}

# A client "A" or "B" on router n's private bridge at 10.n.0.<host>.
add_client() {
  local name=$1 n=$2 host=$3
  local ns=$PREFIX-${name,,} router=$PREFIX-nat$n addr=10.$n.0.$host
  new_ns "$ns"
  step "link client $name to NAT $n" \
    ip link add eth0 netns "$ns" type veth peer name "to${name,,}" netns "$router"
  step "client $name port on NAT $n's bridge" in_ns "$router" ip link set "to${name,,}" master lan up
  step "client $name address" in_ns "$ns" ip addr add "$addr/24" dev eth0
  step "client $name link up" in_ns "$ns" ip link set eth0 up
  step "client $name default route" in_ns "$ns" ip route add default via "10.$n.0.1"
  echo "CLIENT_${name}_NS=$ns"
  echo "CLIENT_${name}_ADDR=$addr"
  echo "CLIENT_${name}_NAT=$PUBLIC_NET.1$n"
}

# Client <name> straight on the public segment at .<host>.
add_public_client() {
  local name=$1 host=$2
  local ns=$PREFIX-${name,,} addr=$PUBLIC_NET.$host
  new_ns "$ns"
  step "link client $name to the public segment" \
    ip link add eth0 netns "$ns" type veth peer name "to${name,,}" netns "$SERVER_NS"
  step "client $name port on the public bridge" in_ns "$SERVER_NS" ip link set "to${name,,}" master pub up
  step "client $name address" in_ns "$ns" ip addr add "$addr/24" dev eth0
  step "client $name link up" in_ns "$ns" ip link set eth0 up
  echo "CLIENT_${name}_NS=$ns"
  echo "CLIENT_${name}_ADDR=$addr"
  echo "CLIENT_${name}_NAT=$addr"
}

# A client's own firewall that lets in only replies to what it sent.
replies_only() {
  step "client $1 takes in only replies" in_ns "$PREFIX-${1,,}" sh -e -c '
    iptables -w -A INPUT -i eth0 -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT
    iptables -w -A INPUT -i eth0 -j DROP'
}

# NAT n forwards everything that reaches its public address to its client (10.n.0.2).
full_cone() {
  local n=$1
  step "NAT $n one-to-one" in_ns "$PREFIX-nat$n" sh -e -c "
    iptables -w -t nat -A POSTROUTING -o wan -s 10.$n.0.2 -j SNAT --to-source $PUBLIC_NET.1$n
    iptables -w -t nat -A PREROUTING -i wan -d $PUBLIC_NET.1$n -j DNAT --to-destination 10.$n.0.2"
}

# NAT n, one-to-one, lets a host's datagrams in to a client's port only when that port has sent
# to the host (any of its ports): the restricted cone, per mapping. The set of what each port
# sent to lives in an nftables table; iptables' own filter hands all of UDP to it.
restricted_cone() {
  local n=$1
  full_cone "$n"
  step "NAT $n remembers where each port sent" in_ns "$PREFIX-nat$n" nft -f - <<'NFT'
table ip restricted {
  set sent { type ipv4_addr . inet_service . ipv4_addr; flags dynamic, timeout; timeout 10m; }
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname "lan" oifname "wan" meta l4proto udp update @sent { ip saddr . udp sport . ip daddr }
    iifname "wan" oifname "lan" meta l4proto udp ip daddr . udp dport . ip saddr @sent accept
    iifname "wan" oifname "lan" meta l4proto udp drop
  }
}
NFT
  step "NAT $n leaves UDP from outside to that table" in_ns "$PREFIX-nat$n" \
    iptables -w -A FORWARD -i wan -o lan -p udp -j ACCEPT
}

# Router n's address translation for a client behind it, by kind.
nat_kind() {
  local n=$1 kind=$2 ns=$PREFIX-nat$1
  case $kind in
    full-cone)
      full_cone "$n"
      step "NAT $n lets everything in" in_ns "$ns" iptables -w -A FORWARD -i wan -o lan -j ACCEPT
      ;;
    restricted) restricted_cone "$n" ;;
    symmetric)
      step "NAT $n random ports" in_ns "$ns" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE --random-fully
      ;;
    no-stun)
      step "NAT $n drops STUN" in_ns "$ns" iptables -w -I FORWARD -i lan -o wan -p udp --dport 3478:3479 -j DROP
      step "NAT $n masquerade" in_ns "$ns" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
      ;;
    *)
      step "NAT $n masquerade" in_ns "$ns" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
      ;;
  esac
}

# Client <name> of a pair: on the public segment at .<host> for the kinds without a router,
# else behind router n.
pair_client() {
  local name=$1 n=$2 host=$3 kind=$4
  case $kind in
    open) add_public_client "$name" "$host" ;;
    sym-firewall)
      add_public_client "$name" "$host"
      replies_only "$name"
      ;;
    *)
      add_router "$n"
      nat_kind "$n" "$kind"
      add_client "$name" "$n" 2
      ;;
  esac
  echo "CLIENT_${name}_KIND=$kind"
}

[ $# -ge 1 ] || usage
[ "$(id -u)" = 0 ] || die "needs root (network namespaces and iptables)"
command -v ip >/dev/null || die "needs ip (Debian package iproute2)"
command -v iptables >/dev/null || die "needs iptables (Debian package iptables)"

if [ "$1" = teardown ]; then
  [ $# -eq 2 ] || usage
  teardown "$2"
  exit 0
fi

VARIANT=$1
case $VARIANT in
  masquerade | snat-plus3 | same-nat | drop) ;;
  open | sym-firewall | full-cone | port-restricted | symmetric | blocked | gateway) ;;
  restricted) command -v nft >/dev/null || die "needs nft (Debian package nftables)" ;;
  pair)
    [ $# -eq 3 ] || usage
    for kind in "$2" "$3"; do
      [[ " $PAIR_KINDS " == *" $kind "* ]] || usage
    done
    command -v nft >/dev/null || die "needs nft (Debian package nftables)"
    ;;
  *) usage ;;
esac
[ "$VARIANT" = pair ] || [ $# -eq 1 ] || usage

# The run's names start with a prefix it claims by making its server's namespace. A process id
# comes round again once the counter wraps (at 32768 by default), while another run may still
# hold the names it made under the same id: those are neither reused nor, on a failure, removed.
claimed=
for try in $(seq 0 19); do
  PREFIX=mvx$$
  [ "$try" = 0 ] || PREFIX=mvx$$$RANDOM
  if ip netns add "$PREFIX-srv" 2>/dev/null; then
    claimed=1
    break
  fi
done
[ -n "$claimed" ] || die "no namespace could be made for the server (is a prefix of mvx$$ still held?)"
SERVER_NS=$PREFIX-srv
echo "PREFIX=$PREFIX"
echo "VARIANT=$VARIANT"
echo "TUNNEL_PORT=$TUNNEL_PORT"

step "loopback up in $SERVER_NS" in_ns "$SERVER_NS" ip link set lo up
step "public bridge" in_ns "$SERVER_NS" ip link add pub type bridge
step "server address" in_ns "$SERVER_NS" ip addr add "$SERVER_ADDR/24" dev pub
step "public bridge up" in_ns "$SERVER_NS" ip link set pub up
echo "SERVER_NS=$SERVER_NS"
echo "SERVER_ADDR=$SERVER_ADDR"

step "server's second address" in_ns "$SERVER_NS" ip addr add "$PUBLIC_NET.2/24" dev pub
echo "SERVER_ADDR2=$PUBLIC_NET.2"
echo "STUN_PORT=$STUN_PORT"

case $VARIANT in
  open | sym-firewall)
    add_public_client A 20
    [ "$VARIANT" = sym-firewall ] && replies_only A
    exit 0
    ;;
  pair)
    pair_client A 1 20 "$2"
    pair_client B 2 21 "$3"
    exit 0
    ;;
esac

add_router 1
nat1=$PREFIX-nat1
case $VARIANT in
  blocked)
    step "NAT 1 passes no UDP" in_ns "$nat1" iptables -w -I FORWARD -p udp -j DROP
    step "NAT 1 masquerade" in_ns "$nat1" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
    ;;
  gateway)
    # The UPnP daemon writes its forwards through libiptc, into the legacy tables; the router's
    # own filter lets in what those rewrote.
    step "NAT 1 MINIUPNPD chains" in_ns "$nat1" sh -e -c '
      iptables-legacy -w -t nat -N MINIUPNPD
      iptables-legacy -w -t nat -A PREROUTING -i wan -j MINIUPNPD
      iptables-legacy -w -t nat -N MINIUPNPD-POSTROUTING
      iptables-legacy -w -t nat -A POSTROUTING -o wan -j MINIUPNPD-POSTROUTING
      iptables-legacy -w -N MINIUPNPD
      iptables-legacy -w -A FORWARD -i wan ! -o wan -j MINIUPNPD'
    step "NAT 1 forwards mapped ports" in_ns "$nat1" iptables -w -A FORWARD -i wan -o lan -m conntrack \
      --ctstate DNAT -j ACCEPT
    step "NAT 1 masquerade" in_ns "$nat1" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
    ;;
  *) nat_kind 1 "$VARIANT" ;;
esac
add_client A 1 2

case $VARIANT in
  full-cone | restricted | port-restricted | symmetric | blocked | gateway) ;;
  same-nat)
    add_client B 1 3
    ;;
  masquerade | drop | snat-plus3)
    add_router 2
    add_client B 2 2
    nat2=$PREFIX-nat2
    if [ "$VARIANT" = snat-plus3 ]; then
      step "NAT 2 tunnel port to the server at +3" in_ns "$nat2" iptables -w -t nat -A POSTROUTING -o wan -p udp \
        -s 10.2.0.2 --sport "$TUNNEL_PORT" -d "$SERVER_ADDR" -j SNAT --to-source "$PUBLIC_NET.12:$((TUNNEL_PORT + 3))"
      step "NAT 2 tunnel port elsewhere at +6" in_ns "$nat2" iptables -w -t nat -A POSTROUTING -o wan -p udp \
        -s 10.2.0.2 --sport "$TUNNEL_PORT" -j SNAT --to-source "$PUBLIC_NET.12:$((TUNNEL_PORT + 6))"
    fi
    if [ "$VARIANT" = drop ]; then
      step "NAT 2 drops UDP to peers" in_ns "$nat2" iptables -w -I FORWARD -i lan -o wan -p udp ! -d "$SERVER_ADDR" -j DROP
      step "NAT 2 drops UDP from peers" in_ns "$nat2" iptables -w -I FORWARD -i wan -o lan -p udp ! -s "$SERVER_ADDR" -j DROP
    fi
    step "NAT 2 masquerade" in_ns "$nat2" iptables -w -t nat -A POSTROUTING -o wan -j MASQUERADE
    ;;
esac
