# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT

# shellcheck shell=bash
# The port of a throwaway server that scripts/with-postgres, with-pgbouncer
# and with-standby start, chosen by an environment variable of the caller's:
#
#   unset or empty   a random free port from 20000 to 49999 (the default)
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
            ports_list+=($((20000 + (RANDOM * 32768 + RANDOM) % 30000)))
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
    echo "$ports_script: port $1 of $ports_name is in use" >&2
    exit 1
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
