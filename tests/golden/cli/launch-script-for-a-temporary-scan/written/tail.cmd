@echo off
setlocal DisableDelayedExpansion
fennock.exe -d ^".^" -f ^"_TEMP_FILE_^" -s
