# What every benchmark in bench/ shares: settings from the environment only, each checked before
# anything is made, and targets judged only on figures that were measured. Source it after
# setting bench_name (the script's name, for messages).
#
#   bench_arguments "$@"             refuses any argument: settings come from the environment
#   bench_count VAR DEFAULT MIN       $VAR as a whole number of at least MIN, into bench_value
#   bench_decimal VAR DEFAULT         $VAR as a number >= 0 (3, 0.5), into bench_value
#   bench_words VAR DEFAULT REGEX WHAT  each word of $VAR matches REGEX (anchored), into bench_value
#   bench_program VAR PATH            $VAR (or PATH) is an executable, into bench_value
#   bench_median                      the median of the numbers on standard input, or nan
#   bench_ratio A B                   A / B with three decimals, or nan where either is no figure
#   bench_judge VALUE OP LIMIT        met, MISSED, or "not measured" where VALUE is no figure
#   bench_tally VALUE OP LIMIT        judges one row and counts it for bench_summary
#   bench_summary TEXT                "target: TEXT: met", or what was missed or not measured
#   bench_rusage_tool PATH            builds PATH, a wrapper that times one run (needs g++)

bench_fail() {
    echo "$bench_name: $*" >&2
    exit 2
}

bench_arguments() {
    if [ $# -gt 0 ]; then
        bench_fail "takes no arguments, not '$1': its settings are environment variables (bench/README.md)"
    fi
}

bench_count() {
    bench_value=${!1:-$2}
    if ! [[ $bench_value =~ ^[0-9]+$ ]] || [ "$((10#$bench_value))" -lt "$3" ]; then
        bench_fail "$1 must be a whole number of at least $3, not '$bench_value'"
    fi
    bench_value=$((10#$bench_value))
}

bench_decimal() {
    bench_value=${!1:-$2}
    [[ $bench_value =~ ^[0-9]+(\.[0-9]+)?$ ]] || bench_fail "$1 must be a number of at least 0, not '$bench_value'"
}

bench_words() {
    local word
    bench_value=${!1:-$2}
    [ -n "${bench_value// /}" ] || bench_fail "$1 is empty"
    for word in $bench_value; do
        [[ $word =~ ^($3)$ ]] || bench_fail "$1: '$word' is not $4"
    done
}

bench_program() {
    bench_value=${!1:-$2}
    [ -x "$bench_value" ] || bench_fail "$1: no program at '$bench_value'"
}

# A figure is a finite decimal number; awk would read "nan", "" or "-" as 0 or as a string.
bench_is_figure() {
    [[ $1 =~ ^-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?$ ]]
}

bench_median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_ratio() {
    if bench_is_figure "$1" && bench_is_figure "$2" && awk -v b="$2" 'BEGIN { exit !(b != 0) }'; then
        awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'
    else
        echo nan
    fi
}

bench_judge() {
    if ! bench_is_figure "$1"; then
        echo "not measured"
    elif awk -v v="$1" -v l="$3" "BEGIN { exit !(v $2 l) }"; then
        echo met
    else
        echo MISSED
    fi
}

bench_rows=0
bench_missed=0
bench_unmeasured=0
bench_tally() {
    bench_rows=$((bench_rows + 1))
    case $(bench_judge "$@") in
        MISSED) bench_missed=$((bench_missed + 1)) ;;
        "not measured") bench_unmeasured=$((bench_unmeasured + 1)) ;;
    esac
}

bench_summary() {
    local verdict=
    if [ "$bench_rows" -eq 0 ]; then verdict="not measured, no rows"; fi
    if [ "$bench_missed" -gt 0 ]; then verdict="MISSED in $bench_missed of $bench_rows rows"; fi
    if [ "$bench_unmeasured" -gt 0 ]; then
        verdict="${verdict:+$verdict; }not measured in $bench_unmeasured of $bench_rows rows"
    fi
    echo "target: $1: ${verdict:-met}"
}

# The measuring wrapper: wall time around fork/exec/wait, and the child's own rusage from wait4
# (CPU in microseconds, peak RSS in KiB); /usr/bin/time prints wall time to 10 ms only. Built at
# PATH; "PATH PROGRAM ARGS..." writes "rusage WALL CPU RSS_KIB STATUS" on standard error.
bench_rusage_tool() { # PATH
    cat >"$1.cpp" <<'EOF'
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return 2;
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double wall = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  std::fprintf(stderr, "rusage %.4f %.4f %ld %d\n", wall, cpu, ru.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
EOF
    g++ -O2 -o "$1" "$1.cpp"
}
