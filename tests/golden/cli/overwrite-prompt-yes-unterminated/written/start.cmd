@echo off
setlocal DisableDelayedExpansion
fennock.exe -f ^"@DIR@/.fennock.json^" -s
