# SPDX-License-Identifier: Apache-2.0
"""velto triage on a Dask cluster: the per-dump analysis on the workers,
each running the velto executable on its share of the dumps, and the
grouping once, by velto triage --group (the same grouping as a local run).
"""
