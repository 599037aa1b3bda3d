import "cuckoo"

rule contacts_evil_host
{
  condition:
    cuckoo.network.http_request(/evil\.example/)
}
