#!/usr/bin/env bash
# The README's tables of causes and the check program's list are one: each
# row's cause and "what to do" are an entry of the list, for the same system,
# and each entry is a row.
# usage: check_causes.sh README.md causes.inc
set -eu
readme=$1 causes=$2
# "system<TAB>cause<TAB>what to do" lines, sorted, from each side.
from_readme=$(perl -ne '
  if (/^## /) { $in = /^## When a request ends/; next }
  next unless $in;
  if (/^### (\S+)/) { $system = { Linux => "linux", Windows => "windows", Either => "any" }->{$1}; next }
  chomp;
  next unless /^\| / && defined $system;
  my @cells = map { s/^\s+|\s+$//gr } split /(?<!\\)\|/, substr($_, 1, -1);
  next if $cells[0] eq "cause" || $cells[0] =~ /^-+$/;
  print "$system\t$cells[0]\t$cells[-1]\n";
' "$readme" | sort)
from_list=$(perl -ne '
  next unless /^\s*X\(\w+, "((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"\)/;
  my @texts = map { s/\\(.)/$1/gr } ($1, $2, $3);
  print join("\t", @texts), "\n";
' "$causes" | sort)
if [ -z "$from_list" ] || [ -z "$from_readme" ]; then
  echo "check_causes: no causes read" >&2
  exit 1
fi
if [ "$from_readme" != "$from_list" ]; then
  echo "check_causes: the README's causes and the program's differ:" >&2
  diff <(echo "$from_readme") <(echo "$from_list") >&2 || true
  exit 1
fi
echo "causes: $(wc -l <<<"$from_list") alike in the README and the program"
