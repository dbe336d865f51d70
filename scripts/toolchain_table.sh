# The one reading of the toolchain table, variants/toolchains.txt, sourced by
# scripts/deps and scripts/test and run by CMake and the report: shell
# built-ins only, so that scripts/deps works on a bare PATH.
#
# toolchain_rows TABLE prints the table's rows, one a line, their columns
# separated by one blank, and returns 0; or, for a table that breaks a rule
# below, prints one line naming the file, the line and the fault, and returns
# 2. Nothing is printed of a table that breaks a rule. The rules: a regular
# file of at most 65536 bytes, of printable ASCII, blanks and LF line ends; a
# line is blank, a comment (its first word begins with #) or a row of the 12
# columns; the last line needs no line end. Every field is a plain word, so
# that none reaches a command line as an option, a glob or a path.

toolchain_rows() (
    set -f
    table=$1
    if [ ! -e "$table" ]; then
        echo "$table: no such file"
        return 2
    fi
    if [ ! -f "$table" ]; then
        echo "$table: not a regular file"
        return 2
    fi
    tab=$(printf '\t')
    cr=$(printf '\r')
    printable="$tab -~"
    lower=abcdefghijklmnopqrstuvwxyz
    upper=ABCDEFGHIJKLMNOPQRSTUVWXYZ
    digits=0123456789
    number=0
    size=0
    rows=""
    names=" "
    while IFS= read -r line || [ -n "$line" ]; do
        number=$((number + 1))
        size=$((size + ${#line} + 1))
        at="$table:$number:"
        if [ "$size" -gt 65537 ]; then
            echo "$table: larger than 65536 bytes"
            return 2
        fi
        case $line in *"$cr"*)
            echo "$at a carriage return: lines end in LF alone"
            return 2
            ;;
        esac
        case $line in *[!$printable]*)
            echo "$at a byte that is not printable ASCII"
            return 2
            ;;
        esac
        IFS=" $tab"
        # shellcheck disable=SC2086 # the columns are the line's words
        set -- $line
        case $# in 0) continue ;; esac
        case $1 in '#'*) continue ;; esac
        if [ $# -ne 12 ]; then
            echo "$at $# columns where the table has 12"
            return 2
        fi
        table_word "name" "$lower" "$lower$digits-" "$1" || return 2
        case $1 in all | gcc-sanitize)
            echo "$at the name $1 is reserved"
            return 2
            ;;
        esac
        case $names in *" $1 "*)
            echo "$at $1 twice"
            return 2
            ;;
        esac
        names="$names$1 "
        table_none_or "family" "$upper$lower" "$upper$lower$digits" "$2" || return 2
        table_word "version" "$digits" "$digits" "$3" || return 2
        case $4 in gcc | clang) ;; *)
            echo "$at no column of flags '$4'"
            return 2
            ;;
        esac
        table_word "compiler" "$lower$digits" "$lower$digits+._-" "$5" || return 2
        table_none_or "linker" "$lower$digits" "$lower$digits+._-" "$6" || return 2
        table_list "tools" "$lower$digits" "$lower$digits+._-" "$7" || return 2
        # Debian's rule for a package's name, and two characters at least.
        table_list "packages" "$lower$digits" "$lower$digits+.-" "$8" || return 2
        case $8 in ? | ?,* | *,? | *,?,*)
            echo "$at a package's name of one character in '$8'"
            return 2
            ;;
        esac
        case $9 in - | wine) ;; *)
            echo "$at no runner '$9'"
            return 2
            ;;
        esac
        case ${10} in - | .*) ;; *)
            echo "$at the suffix is - or a dot and a word, not '${10}'"
            return 2
            ;;
        esac
        table_none_or "suffix" "$lower" "$lower$digits" "${10#.}" || return 2
        case ${11} in yes | no) ;; *)
            echo "$at default is yes or no, not '${11}'"
            return 2
            ;;
        esac
        table_list "checks" "$lower" "$lower$digits-" "${12}" || return 2
        rows="$rows$*
"
    done <"$table"
    if [ "$rows" = "" ]; then
        echo "$table: no toolchain"
        return 2
    fi
    printf '%s' "$rows"
)

# table_word COLUMN FIRST REST WORD: whether WORD is one of the characters FIRST
# and then any of REST; if not, says so for the line at $at.
table_word() {
    case $4 in "" | [!$2]* | *[!$3]*)
        echo "$at '$4' in the $1 column is not a plain word"
        return 2
        ;;
    esac
}

# table_none_or COLUMN FIRST REST FIELD: FIELD is "-" or a plain word.
table_none_or() {
    [ "$4" = - ] || table_word "$@"
}

# table_list COLUMN FIRST REST FIELD: FIELD is "-" or plain words separated by
# commas.
table_list() {
    [ "$4" != - ] || return 0
    case $4 in ,* | *, | *,,*)
        echo "$at an empty item in the $1 '$4'"
        return 2
        ;;
    esac
    (
        IFS=,
        # shellcheck disable=SC2086 # the items are the commas' fields
        set -- "$1" "$2" "$3" $4
        column=$1 first=$2 rest=$3
        shift 3
        for item in "$@"; do
            table_word "$column" "$first" "$rest" "$item" || return 2
        done
    )
}
