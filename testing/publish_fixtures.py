#!/usr/bin/env python3
"""Template (*.ept), publish (*.epb) and video publish (*.emp) files with their values stored
unescaped, and the bytes our writer must give for a known publish. Written from the file
layouts apart from the C++ codec, so that a misreading on one side shows.

Usage: publish_fixtures.py <folder>
"""
import os
import struct
import sys

TEMPLATE_FIELDS = ["TemplateName", "LocalDir", "PaperName", "CompanyID", "E164Name", "Password",
                   "PaperID", "PdfAddr", "eRule", "PutContentUserName", "PutPassword", "strMainType",
                   "strAdverURLHead", "strPaperURL"]


def escape(value, unescaped):
    # Stored files may hold values as they are; our writer escapes & < > and CR.
    if unescaped:
        return value
    return (value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("\r", "&#13;"))


def template_text(fields, bak_hosts, unescaped=True):
    out = "<Template>  <TemplateBasic>"
    for name in TEMPLATE_FIELDS:
        out += " <%s>%s</%s>" % (name, escape(str(fields.get(name, "")), unescaped), name)
    out += " </TemplateBasic>"
    for addr, user, password in bak_hosts:
        out += " <BakHosts>"
        out += " <PdfAddr>%s</PdfAddr>" % escape(addr, unescaped)
        out += " <PutUserName>%s</PutUserName>" % escape(user, unescaped)
        out += " <PutPassword>%s</PutPassword>" % escape(password, unescaped)
        out += " </BakHosts>"
    out += " </Template>"
    return out


def head_text(version, state, url_dir, description, date, unescaped=True):
    return ("<Head><Tag>MorvexContent</Tag><Version>%s</Version><State>%d</State>"
            "<strURLDir>%s</strURLDir><strPaperDescription>%s</strPaperDescription>"
            "<strPublishDate>%s</strPublishDate></Head>" %
            (version, state, escape(url_dir, unescaped), escape(description, unescaped),
             escape(date, unescaped)))


def items_text(items, unescaped=True):
    out = "<PublishItemXMLs>"
    for state, name, part, title in items:
        out += ("<PublishItem><nItemState>%d</nItemState><strFileName>%s</strFileName>"
                "<nPartID>%d</nPartID><strTitle>%s</strTitle></PublishItem>" %
                (state, escape(name, unescaped), part, escape(title, unescaped)))
    return out + "</PublishItemXMLs>"


def block(text):
    data = text.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def publish_file(head, template, items, annex_area):
    return (struct.pack("<I", 0x0000FEFE) + block(head) + block(template) + block(items) +
            struct.pack("<I", len(annex_area)) + annex_area)


UNESCAPED_TEMPLATE = {
    "TemplateName": "晨报模板", "LocalDir": "D:\\pages", "PaperName": "A&B 日报", "CompanyID": 12,
    "E164Name": "publisher", "Password": "pw", "PaperID": 345, "PdfAddr": "http://h/up/",
    "eRule": 0, "PutContentUserName": "put", "PutPassword": "putpw", "strMainType": "2",
    "strAdverURLHead": "http://h/adverts", "strPaperURL": "http://h/paper"}
UNESCAPED_BAKHOSTS = [("http://spare1/", "u1", "p1"), ("morvextp://spare2/c:\\\\x", "u2", "p2")]

# What the tests build in C++ and save: texts that need escaping, CJK, a 4-byte character.
ESCAPED_TEMPLATE = {
    "TemplateName": "a<b>&c\rd", "LocalDir": "/pages", "PaperName": "日报 \U0001F600", "CompanyID": -7,
    "E164Name": "e", "Password": "p&", "PaperID": 2147483647, "PdfAddr": "morvextp://h/c:\\\\up",
    "eRule": 0, "PutContentUserName": "u", "PutPassword": "q", "strMainType": "3",
    "strAdverURLHead": "http://h/a", "strPaperURL": ""}
ESCAPED_ITEMS = [(0, "01.pdf", 1, "头版 & <要闻>"), (4, "02.pdf", 2, "")]


MOVIE_INFO_FIELDS = ["CPServURL", "CPServURLPort", "CPUserName", "CPPassword", "ProviderID",
                     "PubUserName", "PubPassword"]
MOVIE_ITEM_FIELDS = ["MovieName", "MovieFileName", "MovieURL", "Director", "LeadingActor",
                     "Background", "Location", "Description", "MovieStatus", "MovieTypes"]


def movie_text(info, items, unescaped=True):
    """One line, no blanks between tags, then CR LF."""
    def el(name, value):
        return "<%s>%s</%s>" % (name, escape(str(value), unescaped), name)
    out = "<MoviePublish><PublishInfo>"
    out += "".join(el(n, info.get(n, "")) for n in MOVIE_INFO_FIELDS)
    out += "</PublishInfo><MovieItems>"
    for item in items:
        out += "<MovieItem>" + "".join(el(n, item.get(n, "")) for n in MOVIE_ITEM_FIELDS) + "</MovieItem>"
    return out + "</MovieItems></MoviePublish>\r\n"


UNESCAPED_MOVIE_INFO = {"CPServURL": "http://videos.example/share/", "CPServURLPort": 70000,
                  "CPUserName": "up", "CPPassword": "up&pw", "ProviderID": "42",
                  "PubUserName": " 发布者 ", "PubPassword": "pp"}
UNESCAPED_MOVIES = [
    {"MovieName": "新闻联播 & 天气", "MovieFileName": "D:\\video\\news.rm", "Director": "张三",
     "LeadingActor": "李四", "Background": "2006", "Location": "北京", "Description": "第一行\r\n第二行",
     "MovieStatus": 4, "MovieTypes": "0101:新闻;0102:体育;"},
    {"MovieName": "旧片", "MovieFileName": "D:\\video\\old.mpg", "MovieURL": "http://u/old",
     "MovieStatus": -1, "MovieTypes": ""},
    {"MovieName": "已发布", "MovieFileName": "/v/done.rm", "MovieStatus": 3, "MovieTypes": "02:电影"},
]
# What the tests build in C++ and save.
ESCAPED_MOVIE_INFO = {"CPServURL": "http://h/v/", "CPServURLPort": 8081, "CPUserName": "u",
                  "CPPassword": "p<&>", "ProviderID": "7", "PubUserName": "pub", "PubPassword": "q"}
ESCAPED_MOVIES = [{"MovieName": "a<b>&c", "MovieFileName": "/v/a.rm", "MovieURL": "", "Director": "导演",
               "LeadingActor": "", "Background": "1999", "Location": "", "Description": "x\ry",
               "MovieStatus": 2, "MovieTypes": "01:新闻"}]


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    stored = template_text(UNESCAPED_TEMPLATE, UNESCAPED_BAKHOSTS)
    write(folder, "unescaped.ept", stored + "\r\n")
    # Items out of order, one upload under way and one publish under way when it was saved;
    # an annex area of no records, padded beyond its count.
    stored_items = items_text([(7, "03.pdf", 3, "第三版"), (2, "01.pdf", 1, "头版"),
                               (6, "02.pdf", 2, "")])
    annex_area = struct.pack("<I", 0) + bytes(10240 - 4)
    write(folder, "unescaped.epb",
          publish_file(head_text("2.0", 2, "20240101", "a&b", "2024-01-01"), stored, stored_items, annex_area))

    # Unescaped values with an entity and then a bare "&".
    write(folder, "entity_then_bare.ept", stored.replace("A&B 日报", "A&amp;B & C") + "\r\n")
    write(folder, "entity_then_bare.epb", publish_file(
        head_text("2.0", 2, "20240101", "x&lt;y & z", "2024-01-01"),
        stored.replace("A&B 日报", "A&amp;B & C"), stored_items, annex_area))

    write(folder, "escaped.ept", template_text(ESCAPED_TEMPLATE, [("http://s/", "su", "s&p")], False) + "\r\n")
    write(folder, "escaped.epb", publish_file(
        head_text("2.0", 1, "20240102", "描述\r& <x>", "", False),
        template_text(ESCAPED_TEMPLATE, [("http://s/", "su", "s&p")], False),
        items_text(ESCAPED_ITEMS, False), struct.pack("<I", 0)))

    # Templates to refuse.
    many = [("http://s%d/" % i, "u", "p") for i in range(52)]
    write(folder, "bakhosts52.ept", template_text(UNESCAPED_TEMPLATE, many))
    write(folder, "bakhosts51.ept", template_text(UNESCAPED_TEMPLATE, many[:51]))
    big = dict(UNESCAPED_TEMPLATE, CompanyID=4294967296)
    write(folder, "wrapped_number.ept", template_text(big, []))
    write(folder, "bad_utf8.ept", stored.encode("utf-8").replace(b"publisher", b"pub\xff\xfelisher"))
    write(folder, "two_roots.ept", stored + stored)
    write(folder, "bare_lt.ept", stored.replace("A&B", "A<B"))
    write(folder, "doctype.ept", '<!DOCTYPE Template [<!ENTITY x "expanded">]>' +
          stored.replace("A&B 日报", "&x;"))
    write(folder, "deep.ept", stored.replace(" </Template>", "<a>" * 200 + "</a>" * 200 + " </Template>"))

    # Video publish files: unescaped, ours, and ones to refuse.
    stored_movies = movie_text(UNESCAPED_MOVIE_INFO, UNESCAPED_MOVIES)
    write(folder, "unescaped.emp", stored_movies)
    write(folder, "escaped.emp", movie_text(ESCAPED_MOVIE_INFO, ESCAPED_MOVIES, False))
    # Unknown children are skipped, missing values read empty, bad numbers read as defaults.
    write(folder, "sparse.emp", "<Other><PublishInfo><CPServURLPort>abc</CPServURLPort></PublishInfo>"
          "<MovieItems><Junk/><MovieItem><MovieStatus>99999999999</MovieStatus></MovieItem>"
          "<MovieItem/></MovieItems><Extra/></Other>\r\n")
    write(folder, "no_root.emp", "\r\n")
    write(folder, "bare_lt.emp", stored_movies.replace("新闻联播 &", "新闻联播 <"))
    write(folder, "cut.emp", stored_movies[:len(stored_movies) // 2])
    write(folder, "charref.emp", stored_movies.replace("2006", "20&#6;06"))
    write(folder, "bad_utf8.emp", stored_movies.encode("utf-8").replace(b"2006", b"20\xff6"))


if __name__ == "__main__":
    main()
