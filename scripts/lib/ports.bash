# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT

# shellcheck shell=bash
# The port of a throwaway server that scripts/with-postgres, with-pgbouncer
# and with-standby start, chosen by an environment variable of the caller's:
#
#   unset or empty   a random free port outside the kernel's ephemeral range
#                    (the default; see ports_read_pool)
#   N                exactly port N (1 to 65535): the script fails when it is
#                    in use or the server cannot take it
#   A-B              the first free port from A to B (A <= B); a port that
#                    the server cannot take after all is passed over for
#                    the next one
#
# Sourced, not run. Messages start with the running script's name.

ports_script=${0##*/}

# At most so many servers are started, one port after the other, before a
# script gives up.
ports_max_starts=20

# The kernel's range for the local ends of outgoing connections. A client
# socket of any program may hold such a port on 127.0.0.1 alone: a probe
# finds the port closed, yet a server cannot bind it there. Random ports
# are drawn outside it.
ports_ephemeral_file=/proc/sys/net/ipv4/ip_local_port_range

# Sets ports_pool to the stretches "FIRST LAST" that random ports are drawn
# from, and ports_pool_size to their number of ports: the ports from 1024
# to 65535 outside the ephemeral range, those from 20000 up only (clear of
# the ports that services are known by) while there are 1000 of them. An
# unreadable or malformed range counts as Linux's default, 32768-60999.
# ports_random reads it once; read it again after changing the file.
ports_read_pool() {
    local low=32768 high=60999 first='' last='' floor stretch
    { read -r first last <"$ports_ephemeral_file"; } 2>/dev/null || true
    if ports_valid "$first" && ports_valid "$last" && [ $((10#$first)) -le $((10#$last)) ]; then
        low=$((10#$first)) high=$((10#$last))
    fi
    for floor in 20000 1024; do
        ports_pool=()
        ports_pool_size=0
        for stretch in "$floor $((low - 1))" "$((high + 1 > floor ? high + 1 : floor)) 65535"; do
            read -r first last <<<"$stretch"
            [ "$first" -le "$last" ] || continue
            ports_pool+=("$stretch")
            ports_pool_size=$((ports_pool_size + last - first + 1))
        done
        [ "$ports_pool_size" -lt 1000 ] || return 0
    done
    [ "$ports_pool_size" -eq 0 ] || return 0
    # Nothing lies outside: any port may be held, and a start on a held one
    # fails over to the next.
    echo "$ports_script: every port from 1024 to 65535 is in the ephemeral range" \
        "($low-$high in $ports_ephemeral_file); drawing from 20000-49999" >&2
    ports_pool=("20000 49999")
    ports_pool_size=30000
}

# Sets REPLY to a random port of ports_read_pool.
ports_random() {
    [ -n "${ports_pool_size:-}" ] || ports_read_pool
    local index=$(((RANDOM * 32768 + RANDOM) % ports_pool_size)) stretch first last
    for stretch in "${ports_pool[@]}"; do
        read -r first last <<<"$stretch"
        if [ "$index" -le $((last - first)) ]; then
            REPLY=$((first + index))
            return 0
        fi
        index=$((index - (last - first + 1)))
    done
}

# Succeeds when something takes connections on PORT at any ADDRESS, and
# sets ports_taken_on to that address: a server would start without it.
ports_probe() {
    local port=$1 address
    shift
    ports_taken_on=
    for address in "$@"; do
        if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
            ports_taken_on=$address
            return 0
        fi
    done
    return 1
}

# Reads the variable NAME and checks it; a malformed value ends the script
# (exit 2). Sets ports_name, ports_kind (random, given or range) and
# ports_list, the ports in the order they are tried. IN_USE is a command
# that succeeds for a port that is taken: a given port that is taken already
# ends the script (exit 1), before anything is started.
ports_choose() {
    local name=$1 in_use=$2 value=${!1:-} first last
    ports_name=$name
    ports_list=()
    if [ -z "$value" ]; then
        ports_kind=random
        for _ in $(seq 1 "$ports_max_starts"); do
            ports_random
            ports_list+=("$REPLY")
        done
        return 0
    fi
    if [[ $value =~ ^([0-9]+)$ ]]; then
        ports_kind=given
        first=${BASH_REMATCH[1]} last=$first
    elif [[ $value =~ ^([0-9]+)-([0-9]+)$ ]]; then
        ports_kind=range
        first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
    else
        ports_malformed "$value"
    fi
    if ! ports_valid "$first" || ! ports_valid "$last" || [ $((10#$first)) -gt $((10#$last)) ]; then
        ports_malformed "$value"
    fi
    first=$((10#$first)) last=$((10#$last))
    mapfile -t ports_list < <(seq "$first" "$last")
    if [ "$ports_kind" = given ] && "$in_use" "$first"; then
        ports_busy "$first"
    fi
    return 0
}

# 1 to 65535 in at most five digits.
ports_valid() {
    [[ $1 =~ ^[0-9]{1,5}$ ]] && [ $((10#$1)) -ge 1 ] && [ $((10#$1)) -le 65535 ]
}

ports_malformed() {
    echo "$ports_script: $ports_name must be a port from 1 to 65535, or a range of them" \
        "with the lower one first such as 40000-40099, not \"$1\"" >&2
    exit 2
}

ports_busy() {
    echo "$ports_script: port $1 of $ports_name is in use${ports_taken_on:+ on $ports_taken_on}" >&2
    exit 1
}

# The size of the server log FILE now, for ports_pg_listens after a start.
ports_log_size() {
    if [ -f "$1" ]; then wc -c <"$1"; else echo 0; fi
}

# Succeeds when the PostgreSQL server just started on PORT takes
# connections on every ADDRESS. The server starts as long as it can bind
# one of its listen_addresses, and a client socket that holds the port on
# another one escapes the probe before the start. Each address must answer
# pg_isready of PGBIN, and LOG, past byte OFFSET (this start's lines), must
# name no address that it could not bind, in case another program's server
# answers there. Otherwise says which address is missing, and fails.
ports_pg_listens() {
    local pgbin=$1 port=$2 log=$3 offset=$4 address failed rc
    shift 4
    for address in "$@"; do
        failed=$(tail -c +$((offset + 1)) "$log" 2>/dev/null \
            | grep -F "\"$address\"" | grep -E 'could not (bind|create listen socket)' || true)
        if [ -z "$failed" ]; then
            # Ready once pg_ctl -w returns; "rejecting" (1) is a server still
            # starting up, and is waited for a little.
            for _ in $(seq 1 50); do
                rc=0
                "$pgbin/pg_isready" -q -t 5 \
                    -d "host=$address hostaddr=$address port=$port dbname=postgres user=postgres sslmode=disable" \
                    || rc=$?
                [ "$rc" -eq 1 ] || break
                sleep 0.1
            done
            [ "$rc" -ne 0 ] || continue
        fi
        echo "$ports_script: the server on port $port does not listen on $address${failed:+:}" >&2
        [ -z "$failed" ] || printf '%s\n' "$failed" >&2
        return 1
    done
    return 0
}

# Tries the ports of ports_choose in turn: passes over those that IN_USE
# says are taken and runs START with each other one, at most
# ports_max_starts times, until START succeeds. Sets port to that port.
# Ends the script (exit 1) when a given port is taken after all or no port
# of a range is free; fails when START failed on every port it was given.
ports_start() {
    local in_use=$1 start=$2 candidate starts=0
    for candidate in "${ports_list[@]}"; do
        "$in_use" "$candidate" && continue
        starts=$((starts + 1))
        if "$start" "$candidate"; then
            # shellcheck disable=SC2034 # the caller's
            port=$candidate
            return 0
        fi
        [ "$starts" -lt "$ports_max_starts" ] || break
    done
    if [ "$starts" -eq 0 ]; then
        case $ports_kind in
        given) ports_busy "${ports_list[0]}" ;;
        range)
            echo "$ports_script: no port of $ports_name=${!ports_name} is free" >&2
            exit 1
            ;;
        esac
    elif [ "$ports_kind" = given ]; then
        echo "$ports_script: the server could not take port ${ports_list[0]} of $ports_name" >&2
    fi
    return 1
}
