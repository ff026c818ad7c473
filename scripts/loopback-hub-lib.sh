# Shared by make run's script and the tests that provision an agent against
# the loopback hub (sourced, not run): the hub's certificates, a hub started
# with its commands on a descriptor, and a provisioning through it. The
# caller defines "die MESSAGE", which ends it, and keeps the process ids of
# what is started here in its array "pids", which it ends on its exit.
# shellcheck shell=bash

# Waits up to $2 seconds for a line of file $1 that matches $3; prints it.
zv_wait_line() {
  local file=$1 seconds=$2 pattern=$3 i line
  for ((i = 0; i < seconds * 10; i++)); do
    line=$(grep -m1 -E "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  return 1
}

# Starts hub program $3 with the arguments after it: its commands go to
# descriptor $1, its output to file $2.
zv_start_hub() {
  local fd=$1 out=$2 hubprog=$3; shift 3
  local fifo="$out.in"
  rm -f "$fifo" "$out"
  mkfifo -m 0600 "$fifo"
  "$hubprog" "$@" < "$fifo" > "$out" 2>&1 &
  pids+=($!)
  eval "exec $fd>\"$fifo\""
  rm -f "$fifo"
  zv_wait_line "$out" 20 '^(ready|error) ' >/dev/null || die "the hub did not start: $(cat "$out")"
  grep -q '^ready ' "$out" || die "the hub did not start: $(cat "$out")"
}

# The CA the hub presents and the agent's certificate it issues, made in
# folder $1 unless they are there.
zv_hub_certificates() {
  local dir=$1
  [ -f "$dir/agent.p12" ] && return 0
  (
    cd "$dir"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
      -subj "/CN=Zorvik Run Hub CA" -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout agent.key -out agent.csr \
      -subj "/CN=run agent certificate" 2>/dev/null
    openssl x509 -req -in agent.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 3650 \
      -out agent.pem 2>/dev/null
    openssl x509 -in ca.pem -outform DER -out ca.der
    openssl pkcs12 -export -in agent.pem -inkey agent.key -out agent.p12 -passout pass:run-agent
    rm -f agent.csr
  ) || die "could not make the hub's certificates with openssl"
}

# The SHA-1 thumbprint of the CA in folder $1.
zv_hub_thumbprint() {
  openssl x509 -in "$1/ca.pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :
}

zv_hex() { printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'; }

# Provisions the agent of folder $1 (its program zviagent there) through a
# provisioning hub (program $2, certificates in folder $3, which gets the
# hubs' and the agent's output) as device $5, its server the messaging hub
# on port $4 of 127.0.0.1. The hub's commands use descriptor 8.
zv_hub_provision() {
  local agent_dir=$1 hubprog=$2 hubdir=$3 port=$4 device=$5
  local pport provision
  zv_start_hub 8 "$hubdir/provisioning.out" "$hubprog" --provision \
    --cert "$hubdir/ca.pem" --key "$hubdir/ca.key" --ca "$hubdir/ca.pem"
  pport=$(sed -n 's/^ready //p' "$hubdir/provisioning.out")
  (cd "$agent_dir" && exec ./zviagent -provision -s target=127.0.0.1 "port=$pport" \
     "provisionCaThumbprint=$(zv_hub_thumbprint "$hubdir")" wait=60000 > "$hubdir/provision.out" 2>&1) &
  provision=$!
  zv_wait_line "$hubdir/provisioning.out" 30 '^provision-request ' >/dev/null ||
    die "the agent did not ask to be provisioned: $(cat "$hubdir/provision.out")"
  echo "provision-task - map task=identify file certificate=$hubdir/agent.p12" \
       "file ca_certificate=$hubdir/ca.der map task=provision_data deviceID=$device" \
       "ca_cert_subject=hex:$(zv_hex "Zorvik Run Hub CA") cert_subject=hex:$(zv_hex "run agent certificate")" \
       "ca_store=cert cert_store=cert password=hex:$(zv_hex run-agent)" \
       "target_host=127.0.0.1 target_IP=127.0.0.1 target_port=$port target_protocol=https" \
       "target_priority=1 target_deviceID=RUNHUB target_ServerID=RUNHUB" >&8
  if ! wait "$provision"; then
    die "provisioning failed: $(cat "$hubdir/provision.out")"
  fi
  echo quit >&8
  exec 8>&-
}
