"""Judging the figures read: the verdicts and their noise floor, the columns
and summary gathered once from the runs (aggregate), which deliverable is
compared with which (pairs), the figures below their loops' limits, why one
loop is faster than another (explain, side_by_side), the code generators
compared, and two saved runs compared."""
