@echo off
setlocal DisableDelayedExpansion
fennock.exe -a ^"9000^" -x ^"error ^&^& !debug^" -f ^"@DIR@/.fennock.json^"
