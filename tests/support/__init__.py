"""What the tests share: exporters and buffer records (buffers, raw_exporter), the NumPy
models the kernel and the metrics are compared with (kernel_reference, msssim_reference), the
refusal texts that several tests check, each written once (refusals), the table of every kind of call
(call_cases, also run by tools/call_run.py), and running the command (cli_run) on video files
made here (video_files)."""
