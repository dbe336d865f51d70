"""Writing the outputs from what was judged: report.md, loops.md and its
loops compared, results.csv, results.json (from the results model), the
Google Benchmark JSON, the chart, the markdown they share, and the report
folder that is written aside and moved into place complete."""
