# SPDX-FileCopyrightText: 2026 libpsql maintainers
# SPDX-License-Identifier: MIT

# Writes the man page of psql-runner from what the built program prints for
# --help and --version, so that the page says what the program does:
#
#   cmake -DRUNNER=<psql-runner> -DOUTPUT=<psql-runner.1> -DSUMMARY=<text>
#         -DDATE=<YYYY-MM-DD> -DEXAMPLES_DIR=<folder as packaged>
#         -DSAMPLES_DIR=<runner/samples> -DGUIDE=<docs/configuration.md>
#         -DDOC_DIR=<the package's documentation folder as packaged>
#         -P runner-manpage.cmake
#
# The help is QCommandLineParser's: a "Usage:" line, the description, then
# the "Options:" and "Arguments:" blocks. In the description, indented lines
# keep their layout, and a paragraph from a line "Exit codes:" on becomes
# EXIT STATUS. PARAMETERS lists the configuration's parameter keys from the
# guide's table of them, FILES and EXAMPLES name the sample configurations,
# SEE ALSO the guide.
cmake_minimum_required(VERSION 3.16)

foreach(name RUNNER OUTPUT SUMMARY DATE EXAMPLES_DIR SAMPLES_DIR GUIDE DOC_DIR)
    if(NOT DEFINED ${name})
        message(FATAL_ERROR "runner-manpage: -D${name}=... is missing")
    endif()
endforeach()

# Help in the C locale: the block names are Qt's English ones.
set(ENV{LC_ALL} C)
set(ENV{LANGUAGE} "")
foreach(argument help version)
    execute_process(COMMAND ${RUNNER} --${argument}
        OUTPUT_VARIABLE ${argument}_text ERROR_VARIABLE ${argument}_error RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "runner-manpage: ${RUNNER} --${argument} failed (${status}): "
            "${${argument}_error}")
    endif()
endforeach()
string(STRIP "${version_text}" version_text)
# Its first line names the runner; the others name the plugin, Qt and libpq
# that this build found, which an installed runner may not.
string(REGEX REPLACE "\n.*" "" version_text "${version_text}")

# CMake lists split at ";" except within brackets, and "\" escapes: the
# text holds those characters as control characters until it is written.
string(ASCII 1 semicolon_mark)
string(ASCII 2 open_mark)
string(ASCII 3 close_mark)
string(ASCII 4 backslash_mark)
string(ASCII 5 exit_items_mark)
string(REPLACE "\\" "${backslash_mark}" help_text "${help_text}")
string(REPLACE ";" "${semicolon_mark}" help_text "${help_text}")
string(REPLACE "[" "${open_mark}" help_text "${help_text}")
string(REPLACE "]" "${close_mark}" help_text "${help_text}")
string(REPLACE "\r" "" help_text "${help_text}")

# Text for a roff line: the characters back, backslashes and minus signs
# escaped; a leading "." or "'" would be a request.
function(roff_text out text)
    string(REPLACE "${semicolon_mark}" ";" text "${text}")
    string(REPLACE "${open_mark}" "[" text "${text}")
    string(REPLACE "${close_mark}" "]" text "${text}")
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "${backslash_mark}" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    if(text MATCHES "^[.']")
        set(text "\\&${text}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An option's names as the help shows them ("-p, --plugin <file>"): names in
# bold, the value in italics.
function(roff_option_names out text)
    string(REPLACE ", " ";" names "${text}")
    set(result "")
    foreach(name IN LISTS names)
        if(name MATCHES "^([^ ]+) <([^>]+)>$")
            roff_text(option "${CMAKE_MATCH_1}")
            roff_text(value "${CMAKE_MATCH_2}")
            set(name "\\fB${option}\\fR \\fI${value}\\fR")
        else()
            roff_text(name "${name}")
            set(name "\\fB${name}\\fR")
        endif()
        if(result STREQUAL "")
            set(result "${name}")
        else()
            string(APPEND result ", ${name}")
        endif()
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "\n+$" "" help_text "${help_text}")
string(REPLACE "\n" ";" lines "${help_text}")

list(GET lines 0 usage)
list(REMOVE_AT lines 0)
if(NOT usage MATCHES "^Usage: [^ ]+ ?(.*)$")
    message(FATAL_ERROR "runner-manpage: the help does not start with \"Usage:\": ${usage}")
endif()
set(synopsis "\\fBpsql\\-runner\\fR")
string(REPLACE " " ";" usage_words "${CMAKE_MATCH_1}")
foreach(word IN LISTS usage_words)
    if(word MATCHES "^${open_mark}(.*)${close_mark}$")
        roff_text(word "${CMAKE_MATCH_1}")
        string(APPEND synopsis " [\\fI${word}\\fR]")
    elseif(NOT word STREQUAL "")
        roff_text(word "${word}")
        string(APPEND synopsis " \\fI${word}\\fR")
    endif()
endforeach()

# One pass over the lines. block: description, exit (the exit codes
# paragraph), Options or Arguments.
set(block description)
set(description "")
set(exit_text "")
set(Options_entries "")
set(Arguments_entries "")
set(entry_names "")
set(entry_text "")
set(no_fill OFF)
set(paragraph_start ON)
set(used_options "")

# An option or argument ends: its .TP entry goes to the block's list.
macro(end_entry)
    if(NOT entry_names STREQUAL "")
        if(block STREQUAL "Options")
            roff_option_names(tag "${entry_names}")
            string(REGEX MATCHALL "--[A-Za-z0-9-]+" long_names "${entry_names}")
            list(APPEND used_options ${long_names})
        else()
            roff_text(tag "${entry_names}")
            set(tag "\\fI${tag}\\fR")
        endif()
        roff_text(text "${entry_text}")
        string(APPEND ${block}_entries ".TP\n${tag}\n${text}\n")
    endif()
    set(entry_names "")
    set(entry_text "")
endmacro()

macro(end_no_fill)
    if(no_fill)
        string(APPEND description ".fi\n")
        set(no_fill OFF)
    endif()
endmacro()

foreach(line IN LISTS lines)
    if(line STREQUAL "Options:" OR line STREQUAL "Arguments:")
        end_entry()
        end_no_fill()
        string(REPLACE ":" "" block "${line}")
    elseif(block STREQUAL "Options" OR block STREQUAL "Arguments")
        if(line MATCHES "^  ([^ ].*)$")
            set(entry "${CMAKE_MATCH_1}")
            end_entry()
            # The names end where two spaces lead to the description.
            if(entry MATCHES "^([^ ]+( [^ ]+)*)  +(.*)$")
                set(entry_names "${CMAKE_MATCH_1}")
                set(entry_text "${CMAKE_MATCH_3}")
            else()
                set(entry_names "${entry}")
            endif()
        elseif(line MATCHES "^   +([^ ].*)$")
            if(entry_text STREQUAL "")
                set(entry_text "${CMAKE_MATCH_1}")
            else()
                string(APPEND entry_text " ${CMAKE_MATCH_1}")
            endif()
        elseif(NOT line STREQUAL "")
            message(FATAL_ERROR "runner-manpage: a line of the ${block} block not understood: "
                "\"${line}\"")
        endif()
    elseif(line STREQUAL "")
        end_no_fill()
        set(block description)
        set(paragraph_start ON)
    elseif(line MATCHES "^Exit (codes|status): *(.*)$")
        end_no_fill()
        set(block exit)
        set(exit_text "${CMAKE_MATCH_2}")
    elseif(block STREQUAL "exit")
        # Lines of the form "  2  text" are entries of their own.
        if(line MATCHES "^ +([0-9]+ .*)$")
            string(APPEND exit_text "${exit_items_mark}${CMAKE_MATCH_1}")
        else()
            string(STRIP "${line}" line)
            string(APPEND exit_text " ${line}")
        endif()
    else()
        if(paragraph_start)
            if(NOT description STREQUAL "")
                string(APPEND description ".PP\n")
            endif()
            set(paragraph_start OFF)
        endif()
        roff_text(text "${line}")
        if(line MATCHES "^ ")
            if(NOT no_fill)
                string(APPEND description ".nf\n")
                set(no_fill ON)
            endif()
        else()
            end_no_fill()
        endif()
        string(APPEND description "${text}\n")
    endif()
endforeach()
end_entry()
end_no_fill()
if(description STREQUAL "")
    message(FATAL_ERROR "runner-manpage: the help has no description")
endif()
if(Options_entries STREQUAL "")
    message(FATAL_ERROR "runner-manpage: the help has no Options block")
endif()

# "0 done, 1 the plugin did not load, 2 ..." or one code a line: a .TP
# entry each; other text stays one paragraph.
set(exit_status "")
if(NOT exit_text STREQUAL "")
    string(REGEX REPLACE ", *([0-9]+ )" "${exit_items_mark}\\1" items "${exit_text}")
    string(STRIP "${items}" items)
    if(items MATCHES "^${exit_items_mark}(.*)$")
        set(items "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "${exit_items_mark}" ";" items "${items}")
    foreach(item IN LISTS items)
        string(STRIP "${item}" item)
        if(item MATCHES "^([0-9]+) +(.*[^.,])[.,]?$")
            roff_text(text "${CMAKE_MATCH_2}")
            string(APPEND exit_status ".TP\n\\fB${CMAKE_MATCH_1}\\fR\n${text}\n")
        else()
            string(STRIP "${exit_text}" exit_text)
            string(REPLACE "${exit_items_mark}" " " exit_text "${exit_text}")
            roff_text(exit_status "${exit_text}")
            string(APPEND exit_status "\n")
            break()
        endif()
    endforeach()
endif()

# The examples run the samples with these options, which the help must
# still have.
set(samples demo.json demo-schema.sql demo-writes.sql)
foreach(sample IN LISTS samples)
    if(NOT EXISTS "${SAMPLES_DIR}/${sample}")
        message(FATAL_ERROR "runner-manpage: the examples name ${sample}, which "
            "${SAMPLES_DIR} lacks")
    endif()
endforeach()
foreach(option --cycles --write-file --write-device --json)
    if(NOT option IN_LIST used_options)
        message(FATAL_ERROR "runner-manpage: the examples use ${option}, which --help lacks")
    endif()
endforeach()

# The parameter keys: the rows of the guide's table between its
# parameter-summary marks, "| `key` | of | meaning |", a .TP entry each,
# the guide's `code` in bold.
file(READ "${GUIDE}" guide_text)
if(NOT guide_text MATCHES "<!-- parameter-summary -->\n(.*)\n<!-- /parameter-summary -->")
    message(FATAL_ERROR "runner-manpage: ${GUIDE} has no parameter-summary table")
endif()
string(REPLACE "\\" "${backslash_mark}" rows "${CMAKE_MATCH_1}")
string(REPLACE ";" "${semicolon_mark}" rows "${rows}")
string(REPLACE "[" "${open_mark}" rows "${rows}")
string(REPLACE "]" "${close_mark}" rows "${rows}")
string(REPLACE "\n" ";" rows "${rows}")
set(parameters "")
foreach(row IN LISTS rows)
    if(row MATCHES "^\\| `([a-z_]+)` \\| ([^|]+) \\| ([^|]+) \\|$")
        set(key "${CMAKE_MATCH_1}")
        set(of "${CMAKE_MATCH_2}")
        roff_text(meaning "${CMAKE_MATCH_3}")
        string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" meaning "${meaning}")
        roff_text(key "${key}")
        roff_text(of "${of}")
        string(APPEND parameters ".TP\n\\fB${key}\\fR (${of})\n${meaning}\n")
    endif()
endforeach()
if(parameters STREQUAL "")
    message(FATAL_ERROR "runner-manpage: the parameter-summary table of ${GUIDE} has no row")
endif()

roff_text(summary "${SUMMARY}")
roff_text(version "${version_text}")
roff_text(date "${DATE}")
roff_text(examples "${EXAMPLES_DIR}")
roff_text(doc "${DOC_DIR}")
set(page ".TH PSQL\\-RUNNER 1 \"${date}\" \"${version}\" \"User Commands\"
.SH NAME
psql\\-runner \\- ${summary}
.SH SYNOPSIS
${synopsis}
.SH DESCRIPTION
${description}.SH OPTIONS
${Options_entries}")
if(NOT Arguments_entries STREQUAL "")
    string(APPEND page ".SS Arguments\n${Arguments_entries}")
endif()
string(APPEND page ".SH PARAMETERS
The keys of a device's \\fBparameters\\fR and of an item's in the
configuration; any other key is refused.
${parameters}")
if(NOT exit_status STREQUAL "")
    string(APPEND page ".SH \"EXIT STATUS\"\n${exit_status}")
endif()
string(APPEND page ".SH FILES
.TP
.I ${examples}/demo.json
A sample configuration: two devices of a production line, on the server
that the environment names: PSQL_DEMO_HOST, PSQL_DEMO_PORT,
PSQL_DEMO_DATABASE, PSQL_DEMO_USER and PSQL_DEMO_PASSWORD.
.TP
.I ${examples}/demo\\-schema.sql
The tables that it reads.
.TP
.I ${examples}/demo\\-writes.sql
Statements for its write item 2_WRITE.
.PP
Installed under another prefix, the examples lie in
\\fI\\%prefix\\fR/share/doc/psql\\-runner/examples/.
.SH EXAMPLES
Make the sample database qordemo and its tables, then write the sample
statements to device 2 and run three read cycles:
.PP
.RS
.nf
createdb qordemo
psql \\-d qordemo \\-f ${examples}/demo\\-schema.sql
export PSQL_DEMO_USER=reader PSQL_DEMO_PASSWORD=secret
psql\\-runner ${examples}/demo.json \\-\\-cycles 3 \\e
    \\-\\-write\\-file ${examples}/demo\\-writes.sql \\-\\-write\\-device 2
.fi
.RE
.PP
One read cycle, printed as JSON lines:
.PP
.RS
.nf
psql\\-runner ${examples}/demo.json \\-\\-cycles 1 \\-\\-json
.fi
.RE
.SH \"SEE ALSO\"
The guide, with every parameter in full, the values that each SQL type
gives, and every error text with what to do:
\\fI\\%${doc}/README.md\\fR and \\fI\\%${doc}/docs/\\fR.
.PP
\\fBpsql\\fR(1)
")
file(WRITE "${OUTPUT}" "${page}")
