# Sourced by the server scripts: free_port prints a loopback TCP port that nothing listens on.
free_port() {
  local p
  while :; do
    # Below the kernel's range for outgoing connections (32768-60999 by default): a port from
    # that range can be taken by any client connection between this check and the bind.
    p=$((20000 + RANDOM % 12768))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
