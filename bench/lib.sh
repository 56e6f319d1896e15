# Helpers shared by bench/compare and bench/scale (sourced, not run). The caller sets `work` (a
# scratch folder it removes) and `root` (the checkout) before sourcing.
#
# Every timed transfer is checked: its HTTP status and its byte count must be the expected ones,
# otherwise the measure is recorded as failed, printed as FAILED, and every verdict that uses it is
# "NOT met". Every wait is bounded.

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# waitfor URL [curl arguments...]: until something answers with a status below 500 (at most 30 s).
# The arguments make it a cheap request (OPTIONS, a one-byte range).
waitfor() {
  local url=$1 code
  shift
  for _ in $(seq 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" "$url" || true)
    [ -n "$code" ] && [ "$code" != 000 ] && [ "$code" -lt 500 ] && return 0
    sleep 0.1
  done
  echo "no answer from $url" >&2
  return 1
}
now() { date +%s.%N; }
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# ---- results ----
declare -A results failed
record() { results["$1"]+="$2 "; }
# fail KEY WHY: the measure KEY failed once (its verdicts are NOT met).
fail() { failed["$1"]=1; echo "FAILED: $1: $2" >&2; }
med() { echo ${results["$1"]:-} | tr ' ' '\n' | { grep . || true; } | median; }
maxof() { echo "$1 $2" | awk '{print ($1 > $2 ? $1 : $2)}'; }

# ---- the S3 server (s3rver, no signature checks needed by curl's own signing) ----
start_s3() {
  s3port=$(freeport)
  NODE_OPTIONS=--openssl-legacy-provider "$root/tests/support/s3/node_modules/.bin/s3rver" -d "$work/s3" \
    -a 127.0.0.1 -p "$s3port" --configure-bucket bench -s >"$work/s3rver.log" 2>&1 &
  s3pid=$!
  pids+=($s3pid)
  S3=http://127.0.0.1:$s3port
  waitfor "$S3/bench?list-type=2&max-keys=1" -I
  export RCLONE_CONFIG=/dev/null
  export RCLONE_CONFIG_S3_TYPE=s3 RCLONE_CONFIG_S3_PROVIDER=Other RCLONE_CONFIG_S3_ENDPOINT=$S3 \
         RCLONE_CONFIG_S3_ACCESS_KEY_ID=S3RVER RCLONE_CONFIG_S3_SECRET_ACCESS_KEY=S3RVER RCLONE_CONFIG_S3_REGION=us-east-1
  unset AWS_CA_BUNDLE
}
S3SIGN=(--aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD')

# ---- checked transfers: each prints seconds, or records a failure and prints nothing ----
# xfer KEY CODE BYTES DIRECTION curl-arguments...: DIRECTION is down or up (which count to check).
xfer() {
  local key=$1 want=$2 bytes=$3 direction=$4 out code down up seconds
  shift 4
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{size_upload} %{time_total}' "$@" || true)
  read -r code down up seconds <<<"$out"
  local got=$down
  [ "$direction" = up ] && got=$up
  if [ "$code" != "$want" ] || [ "$got" != "$bytes" ]; then
    fail "$key" "status ${code:-none} (wanted $want), $direction ${got:-0} bytes (wanted $bytes)"
    return 0
  fi
  echo "$seconds"
}
# mkcol KEY URL: makes sure a folder is there (a save into a missing one answers 409; 405 says it
# exists already); anything else is recorded as a failure.
mkcol() {
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -X MKCOL "$2" || true)
  [ "$code" = 201 ] || [ "$code" = 405 ] || fail "$1" "MKCOL answered ${code:-nothing}"
}
# measure KEY SECONDS: records SECONDS unless the transfer failed (empty).
measure() { [ -n "$2" ] && record "$1" "$2"; return 0; }

# The S3 listing of PREFIX with every page, one request after another as continuation tokens
# require, asked for as velmora asks (delimiter "/", url-encoded keys). Prints seconds; checks
# every page's status and that COUNT keys came back.
s3list() {
  local key=$1 prefix=$2 count=$3 token="" t0 page keys=0 code
  t0=$(now)
  for _ in $(seq 1000); do
    local args=(-G --data-urlencode list-type=2 --data-urlencode "prefix=$prefix" --data-urlencode delimiter=/
                --data-urlencode encoding-type=url)
    [ -n "$token" ] && args+=(--data-urlencode "continuation-token=$token")
    page=$(curl -s -w '\n%{http_code}' "${S3SIGN[@]}" "${args[@]}" "$S3/bench" || true)
    code=${page##*$'\n'}
    if [ "$code" != 200 ]; then fail "$key" "listing page answered ${code:-nothing}"; return 0; fi
    keys=$((keys + $(grep -o '<Key>' <<<"$page" | wc -l)))
    grep -q '<IsTruncated>true</IsTruncated>' <<<"$page" || break
    token=$(sed -n 's:.*<NextContinuationToken>\([^<]*\)</NextContinuationToken>.*:\1:p' <<<"$page")
    [ -n "$token" ] || { fail "$key" "truncated page without a token"; return 0; }
  done
  if [ "$keys" != "$count" ]; then fail "$key" "$keys keys listed (wanted $count)"; return 0; fi
  echo "$(now) - $t0" | bc -l
}

# A WebDAV PROPFIND of a folder (Depth 1) that must answer 207 and list COUNT children; prints
# seconds.
propfind() {
  local key=$1 url=$2 count=$3 body code seconds entries
  body=$(curl -s -X PROPFIND -H 'Depth: 1' -w '\n%{http_code} %{time_total}' "$url" || true)
  read -r code seconds <<<"${body##*$'\n'}"
  entries=$(grep -o '<[A-Za-z]*:\?href>' <<<"$body" | wc -l)
  if [ "$code" != 207 ] || [ "$entries" != $((count + 1)) ]; then
    fail "$key" "status ${code:-none}, $((entries - 1)) children (wanted 207 and $count)"
    return 0
  fi
  echo "$seconds"
}

# Waits (at most LIMIT seconds) until BUCKET ("bench" unless given) holds KEY with SIZE bytes;
# false otherwise.
until_in_bucket() {
  local object=$1 size=$2 limit=$3 bucket=${4:-bench} deadline head
  deadline=$(($(date +%s) + limit))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    head=$(curl -s -o /dev/null -I -w '%{http_code} %header{content-length}' "${S3SIGN[@]}" "$S3/$bucket/$object" 2>/dev/null || true)
    [ "$head" = "200 $size" ] && return 0
    sleep 0.05
  done
  return 1
}

# ---- processes ----
# CPU seconds (user + system) a process used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Seconds per GiB of the CPU used between two readings for BYTES bytes.
per_gib() { echo "($2 - $1) / ($3 / 1073741824)" | bc -l; }
peak_mib() { awk '/VmHWM/ {print $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0; }

# start_velmora ENCRYPTED [BUCKET]: a velmora of its own HOME and XDG folders (no user settings, no
# shared instance lock) on BUCKET ("bench" unless given); sets vpid, vport and vstate (its state
# folder). An encrypting one seals what its bucket holds in the clear, so it gets a bucket of its own.
start_velmora() {
  local home
  home=$(mktemp -d "$work/velmora-home-XXXX")
  mkdir -p "$home/.config/Velmora" "$home/run"
  chmod 700 "$home/run"
  printf '{"accountId":"bench","accessKeyId":"S3RVER","bucketName":"%s","customEndpoint":"%s","encryptionEnabled":%s}' \
    "${2:-bench}" "$S3" "$1" > "$home/.config/Velmora/config.json"
  vport=$(freeport)
  vstate=$home/.state
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.state \
    XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run VELMORA_SECRET_ACCESS_KEY=S3RVER \
    VELMORA_ENCRYPTION_PASSPHRASE=bench "$VELMORA_BIN" serve --port "$vport" >"$home/velmora.log" 2>&1 &
  vpid=$!
  pids+=($vpid)
  waitfor "http://127.0.0.1:$vport/Velmora/" -X OPTIONS
}
stop_velmora() { kill "$vpid" 2>/dev/null; wait "$vpid" 2>/dev/null || true; rm -rf "$work"/velmora-home-*; }

# start_peer tuned|default: rclone's WebDAV server over the same bucket, with a cache of its own;
# sets rpid and rport.
RCLONE_TUNED=(--vfs-cache-mode full --use-server-modtime --dir-cache-time 1h --vfs-write-back 1s --vfs-read-chunk-size 64M
              --buffer-size 32M --transfers 8 --s3-upload-concurrency 8 --s3-chunk-size 16M)
RCLONE_DEFAULT=(--vfs-cache-mode full)
start_peer() {
  local flags=("${RCLONE_TUNED[@]}")
  [ "$1" = default ] && flags=("${RCLONE_DEFAULT[@]}")
  rport=$(freeport)
  rclone serve webdav --addr "127.0.0.1:$rport" "${flags[@]}" --cache-dir "$(mktemp -d "$work/rclone-cache-XXXX")" \
    s3:bench >"$work/rclone.log" 2>&1 &
  rpid=$!
  pids+=($rpid)
  waitfor "http://127.0.0.1:$rport/" -X OPTIONS
}
stop_peer() { kill "$rpid" 2>/dev/null; wait "$rpid" 2>/dev/null || true; rm -rf "$work"/rclone-cache-*; }

# nginx sending files of FOLDER; sets nport.
start_nginx() {
  nport=$(freeport)
  chmod 755 "$work" "$1"  # nginx's workers are not root
  cat > "$work/nginx.conf" <<NGINX
daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err;
events {} http { access_log off; sendfile on; server { listen 127.0.0.1:$nport; root $1; } }
NGINX
  nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
  npid=$!
  pids+=($npid)
  waitfor "http://127.0.0.1:$nport/" -I
}

# ---- the table ----
# row NAME VALUE-KEY REFERENCE-KEY LIMIT [OP]: medians, their ratio, and the verdict ratio OP LIMIT
# (OP "<=" unless given); NOT met when either side has no figure or failed once.
row() {
  local name=$1 a=$2 b=$3 limit=$4 op=${5:-<=} va vb r v
  va=$(med "$a"); vb=$(med "$b")
  if [ -n "${failed[$a]:-}" ] || [ -n "${failed[$b]:-}" ] || [ -z "$va" ] || [ -z "$vb" ] ||
     [ "$(echo "$vb == 0" | bc -l)" = 1 ]; then
    printf '%-34s %12s %12s %8s   %-30s %s\n' "$name" "$(figure "$a" "$va")" "$(figure "$b" "$vb")" - "$op $limit x $(label "$b")" "NOT met (failed)"
    return
  fi
  r=$(echo "scale=3; $va / $vb" | bc -l)
  if [ "$(echo "$r $op $limit" | bc -l)" = 1 ]; then v=met; else v="NOT met"; fi
  printf '%-34s %12.3f %12.3f %8.2f   %-30s %s\n' "$name" "$va" "$vb" "$r" "$op $limit x $(label "$b")" "$v"
}
# absolute NAME KEY LIMIT OP: a figure against a fixed bound.
absolute() {
  local name=$1 a=$2 limit=$3 op=$4 va v
  va=$(med "$a")
  if [ -n "${failed[$a]:-}" ] || [ -z "$va" ]; then
    printf '%-34s %12s %12s %8s   %-30s %s\n' "$name" "${va:-FAILED}" - - "$op $limit" "NOT met (failed)"
    return
  fi
  if [ "$(echo "$va $op $limit" | bc -l)" = 1 ]; then v=met; else v="NOT met"; fi
  printf '%-34s %12.3f %12s %8s   %-30s %s\n' "$name" "$va" - - "$op $limit" "$v"
}
# info NAME KEY: a figure without a target.
info() {
  local va
  va=$(med "$2")
  if [ -n "${failed[$2]:-}" ] || [ -z "$va" ]; then va=FAILED; else va=$(printf '%.3f' "$va"); fi
  printf '%-34s %12s %12s %8s   %-30s %s\n' "$1" "$va" - - - -
}
label() { echo "${1%% *}"; }
# figure KEY MEDIAN: the median to three places, or FAILED when KEY failed once or has none.
figure() { if [ -n "${failed[$1]:-}" ] || [ -z "$2" ]; then echo FAILED; else printf '%.3f' "$2"; fi; }
header() { printf '%-34s %12s %12s %8s   %-30s %s\n' measure value reference ratio target verdict; }
