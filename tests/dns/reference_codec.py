"""DNS messages written by an independent codec (dnspython), for the codec cross-check.

Prints one message per line, tab-separated: label, id, flags, the questions, the answers,
the message as dnspython writes it (names compressed), and the same message without
compression, both in hex. Questions are "name|type|class" and answers
"name|type|class|ttl|form|data" joined by ";", where form is "a" (dotted address),
"cname" (the target name) or "raw" (the data in hex). Names are written without the final dot.
"""
import dns.message
import dns.name
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.renderer
import dns.rrset


def text(name):
    return name.to_text(omit_final_dot=True) if name != dns.name.root else ""


def wire(msg, compress):
    r = dns.renderer.Renderer(msg.id, msg.flags, 65535)
    if not compress:
        r.compress = None  # every name written out in full
    for q in msg.question:
        r.add_question(q.name, q.rdtype, q.rdclass)
    for rrset in msg.answer:
        # Records in the order they are described, not shuffled.
        r.add_rrset(dns.renderer.ANSWER, rrset, want_shuffle=False)
    r.write_header()
    return r.get_wire()


def describe(msg):
    questions = ";".join("%s|%d|%d" % (text(q.name), q.rdtype, q.rdclass) for q in msg.question)
    answers = []
    for rrset in msg.answer:
        for rd in rrset:
            if rrset.rdtype == dns.rdatatype.A and rrset.rdclass == dns.rdataclass.IN:
                form, data = "a", rd.address
            elif rrset.rdtype == dns.rdatatype.CNAME:
                form, data = "cname", text(rd.target)
            else:
                form, data = "raw", rd.to_digestable().hex()
            answers.append("%s|%d|%d|%d|%s|%s" % (text(rrset.name), rrset.rdtype, rrset.rdclass,
                                                 rrset.ttl, form, data))
    return questions, ";".join(answers)


def emit(label, msg):
    questions, answers = describe(msg)
    print("\t".join([label, str(msg.id), str(msg.flags), questions, answers,
                     wire(msg, True).hex(), wire(msg, False).hex()]))


def query(name, rdtype, ident, flags=None):
    q = dns.message.make_query(name, rdtype)
    q.id = ident
    if flags is not None:
        q.flags = flags
    return q


def reply(q, rcode=0, answers=()):
    r = dns.message.make_response(q)
    r.set_rcode(rcode)
    for a in answers:
        r.answer.append(dns.rrset.from_text(*a))
    return r


long_name = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])
emit("query A", query("www.example.com", "A", 0x1234))
emit("query AAAA mixed case, no RD", query("MiXeD.Example.ORG", "AAAA", 0xfffe, flags=0))
emit("query root NS", query(".", "NS", 1))
emit("query 253 characters", query(long_name, "TXT", 0x0a0b))
two = query("one.example", "A", 77)
two.question.append(dns.rrset.RRset(dns.name.from_text("two.example"), dns.rdataclass.IN,
                                    dns.rdatatype.MX))
emit("two questions", two)
q = query("www.example.com", "A", 0x4321)
emit("alias chain", reply(q, answers=[
    ("www.example.com.", 300, "IN", "CNAME", "web.example.net."),
    ("web.example.net.", 300, "IN", "CNAME", "edge.example.net."),
    ("edge.example.net.", 60, "IN", "A", "10.1.2.3", "10.1.2.4")]))
emit("name error", reply(q, rcode=dns.rcode.NXDOMAIN))
emit("server failure", reply(q, rcode=dns.rcode.SERVFAIL))
emit("32 addresses", reply(q, answers=[
    ("www.example.com.", 5, "IN", "A", *["192.0.2.%d" % i for i in range(1, 33)])]))
t = query("txt.example", "TXT", 9)
emit("text records, long ttl", reply(t, answers=[
    ("txt.example.", 2147483647, "IN", "TXT", '"hello dns"', '"second" "part"')]))
c = query("version.bind", "TXT", 10)
c.question[0].rdclass = dns.rdataclass.CH
emit("chaos class", reply(c, answers=[("version.bind.", 0, "CH", "TXT", '"v"')]))
