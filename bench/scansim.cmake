# The software scanner serving a prebuilt A4 colour sheet, beside memcpy of the same bytes.
scandrv_bench(bench_scansim scansim)
