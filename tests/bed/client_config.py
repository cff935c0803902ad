#!/usr/bin/python3
"""Writes a config.json for our client against the bed.

    client_config.py BED_JSON OUT MODE PORT_FIELD

The tunnel settings come from bed.json; ServerIP is the site's tunnel
address, ServerPort the bed.json field PORT_FIELD (ssh_port, iperf_port, ...).
"""
import json
import sys

bed_json, out, mode, port_field = sys.argv[1:5]
with open(bed_json) as f:
    bed = json.load(f)
config = {
    "PrivateKey": bed["client_private_key"],
    "PeerPublicKey": bed["site_public_key"],
    "Endpoint": bed["endpoint"],
    "TunnelIP": bed["client_tunnel_ip"],
    "ServerIP": bed["site_tunnel_ip"],
    "ServerPort": str(bed[port_field]),
    "Mode": mode,
}
with open(out, "w") as f:
    json.dump(config, f)
