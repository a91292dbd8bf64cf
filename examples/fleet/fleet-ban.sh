#!/bin/sh
# Adds one address to the fleet's nftables ban set for a number of seconds, after checking
# both: the address and the timeout come from another host's message, and nft reads its
# arguments as its own command language.
#   fleet-ban.sh ADDRESS SECONDS
# The sets need the timeout flag, for example:
#   nft add set inet filter tarvod_fleet4 '{ type ipv4_addr; flags timeout; }'
#   nft add set inet filter tarvod_fleet6 '{ type ipv6_addr; flags timeout; }'
#   nft add rule inet filter input ip saddr @tarvod_fleet4 drop
#   nft add rule inet filter input ip6 saddr @tarvod_fleet6 drop
set -eu
[ $# -eq 2 ] || { echo "usage: $0 ADDRESS SECONDS" >&2; exit 2; }
case "$2" in
  ''|*[!0-9]*) echo "fleet-ban: timeout '$2' is not a number of seconds" >&2; exit 2 ;;
esac
if [ "${#2}" -gt 6 ] || [ "$2" -lt 60 ] || [ "$2" -gt 604800 ]; then
  echo "fleet-ban: timeout $2 is outside 60 to 604800 seconds" >&2; exit 2
fi
# The address in its canonical form, or nothing: Python's parser accepts addresses only.
address=$(python3 -c 'import ipaddress, sys; a = ipaddress.ip_address(sys.argv[1]); print(a.version, a)' "$1" 2>/dev/null) || {
  echo "fleet-ban: '$1' is not an IP address" >&2; exit 2; }
version=${address%% *}
address=${address#* }
exec /usr/sbin/nft add element inet filter "tarvod_fleet$version" "{ $address timeout ${2}s }"
