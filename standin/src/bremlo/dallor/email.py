"""Row template of the job runner's report e-mail."""

TEST_RESULT_ROW = "{name:.<{max_len}} {result}"
