  exp mrt0 v0, v1, v2, v3 vm
  exp mrt1 v0, v1, v2, v3
  exp mrt2 v0, v1, v2, v3
  exp mrt0 v0, v0, v1, v1 compr
  exp mrtz v0, v0, v1, v1 compr
  exp mrtz v4, v5, v6, v7
  exp pos0 v0, off, off, off done
  exp pos1 v0, v1, v2, v3
  exp param3 v0, off, v2, off
  exp param3 v0, v0, v1, v1 compr
