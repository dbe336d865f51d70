"""Keeping what one report measured: the results model's records as
results.json holds them (with its schema), written by saving, and read back
by loading, bounded and checked, for comparing saved runs and merging them."""
