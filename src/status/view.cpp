/*
 * view.cpp: "/tessil-status?view", the status for people: one page with
 * nothing from elsewhere, which reads ?json again and again and draws each
 * runner's state, traffic and failures from it.  The page is the same for
 * every server and every client; what differs comes with the JSON, the
 * management token only to a client that may manage.
 */
#include <string.h>

#include "status/status.h"

namespace {

// Data from the JSON reaches the page as text nodes only, never as markup.
const char view_page[] = R"VIEW(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessil status</title>
<style>
:root{--up:#2e7d32;--starting:#7cb342;--draining:#1565c0;--disabled:#757575;--failing:#ef6c00;--down:#c62828}
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;color:#212121;background:#f4f5f7}
header{display:flex;flex-wrap:wrap;align-items:center;gap:6px 18px;padding:10px 16px;background:#263238;color:#eceff1}
header h1{font-size:18px;margin:0 8px 0 0}
header a{color:#80cbc4}
header label{cursor:pointer}
#legend{display:flex;flex-wrap:wrap;gap:6px 14px;padding:8px 16px;font-size:13px}
.badge{display:inline-block;padding:1px 8px;border-radius:9px;color:#fff;font-weight:600}
.s-up{background:var(--up)}.s-starting{background:var(--starting)}.s-draining{background:var(--draining)}
.s-disabled{background:var(--disabled)}.s-failing{background:var(--failing)}.s-down{background:var(--down)}
#runners{display:grid;grid-template-columns:repeat(auto-fill,minmax(370px,1fr));gap:12px;padding:4px 16px 16px}
.card{background:#fff;border-radius:6px;box-shadow:0 1px 3px #0003;padding:10px 12px;border-left:6px solid #999}
.card.s-up{border-left-color:var(--up)}.card.s-starting{border-left-color:var(--starting)}
.card.s-draining{border-left-color:var(--draining)}.card.s-disabled{border-left-color:var(--disabled)}
.card.s-failing{border-left-color:var(--failing)}.card.s-down{border-left-color:var(--down)}
.card{background-color:#fff}
.title{display:flex;justify-content:space-between;align-items:baseline;gap:8px}
.name{font-weight:700;font-size:15px;word-break:break-all}
.role{color:#616161;font-size:12px}
.since{color:#616161;font-size:12px;margin:2px 0 6px}
dl{display:grid;grid-template-columns:auto 1fr auto 1fr;gap:2px 10px;margin:6px 0}
dt{color:#616161}dd{margin:0;font-variant-numeric:tabular-nums}
.charts{display:flex;gap:10px;margin-top:6px}
.chart{flex:1;min-width:0}
.chart span{font-size:12px;color:#616161}
svg{width:100%;height:36px;background:#fafafa;border:1px solid #eee}
polyline{fill:none;stroke:#1565c0;stroke-width:1.5}
.fails{font-size:12px;color:#424242;margin-top:6px}
.fails b{color:var(--down)}
.manage{margin-top:8px;display:flex;gap:6px}
button{font:inherit;padding:2px 10px;cursor:pointer}
#error{color:#ffab91}
footer{padding:0 16px 12px;color:#757575;font-size:12px}
</style></head><body>
<header><h1>Tessil status</h1>
<span>version <b id="version">-</b></span><span>up <b id="uptime">-</b></span>
<span>balance <b id="balance">-</b></span><span>read <b id="read">-</b></span>
<label><input type="checkbox" id="auto" checked> refresh every <select id="every"><option>2</option><option selected>5</option><option>15</option><option>60</option></select> s</label>
<a href="?json">JSON</a><a href="?metrics">metrics</a><a href="?">plain page</a><span id="error"></span></header>
<div id="legend"></div>
<div id="runners"></div>
<footer>Rate and latency are drawn from successive reads of the JSON since this page opened; counts are since the server started. Times are your browser's.</footer>
<script>
"use strict";
const STATES={up:"takes requests",starting:"up, in its slow start",draining:"only its sessions' requests",
 disabled:"no requests",failing:"its last connect or exchange failed",down:"left for dead, or found down by its checks"};
const FAILS=[["connect_refused","refused"],["connect_timeout","connect time-outs"],["timeout","time-outs"],
 ["closed","closed mid-answer"],["protocol","protocol errors"]];
const HISTORY=60, history={};
let timer=null, last=null;
function el(tag,attrs,text){const e=document.createElement(tag);
 for(const k in attrs||{})e.setAttribute(k,attrs[k]); if(text!==undefined)e.textContent=text; return e;}
function when(s){return s>0?new Date(s*1000).toLocaleString():"never";}
function span(sec){sec=Math.max(0,Math.round(sec));const d=Math.floor(sec/86400),h=Math.floor(sec%86400/3600),
 m=Math.floor(sec%3600/60),s=sec%60;return (d?d+"d ":"")+(d||h?h+"h ":"")+(d||h||m?m+"m ":"")+s+"s";}
function legend(){const l=document.getElementById("legend");
 for(const s in STATES){const i=el("span");i.append(el("span",{class:"badge s-"+s},s)," "+STATES[s]);l.append(i);}}
function since(r,started){
 if(r.state==="down")return "down since "+when(r.last_dead);
 if(r.state==="failing")return "failing since "+when(r.failing_since);
 if(r.state==="draining")return "draining; last session request "+when(r.last_session);
 if(r.state==="disabled")return "disabled";
 return "up since "+when(r.last_alive>0?r.last_alive:started);}
function figure(dl,name,key,value,unit,shown){dl.append(el("dt",{},name));
 const d=el("dd",{"data-figure":key,"data-value":String(value)},shown===undefined?String(value):shown);
 if(unit)d.title=unit; dl.append(d);}
function spark(points){const svg=document.createElementNS("http://www.w3.org/2000/svg","svg");
 const slots=Math.max(20,points.length);svg.setAttribute("viewBox","0 0 "+slots+" 36");
 svg.setAttribute("preserveAspectRatio","none");
 const max=Math.max(1e-9,...points.filter(p=>p!==null));const pl=document.createElementNS(svg.namespaceURI,"polyline");
 pl.setAttribute("points",points.map((p,i)=>p===null?"":(slots-points.length+i)+","+(34-32*p/max).toFixed(1)).filter(Boolean).join(" "));
 svg.append(pl);return svg;}
function mean(h){return h&&h.count?h.sum/h.count:0;}
function track(key,r,now){const h=history[key]||(history[key]={rate:[],latency:[],prev:null});
 const p=h.prev;let rate=null,lat=null;
 if(p&&now-p.now<0.5)return h; // reads closer than that say more of the clock than of the traffic
 if(p){rate=(r.requests-p.requests)/(now-p.now);
  const n=r.last_byte_seconds.count-p.count;lat=n>0?1000*(r.last_byte_seconds.sum-p.sum)/n:null;}
 if(p){h.rate.push(rate);h.latency.push(lat);if(h.rate.length>HISTORY){h.rate.shift();h.latency.shift();}}
 h.prev={now:now,requests:r.requests,count:r.last_byte_seconds.count,sum:r.last_byte_seconds.sum};return h;}
async function manage(i,state,token){
 const a=await fetch("?manage",{method:"POST",headers:{"Content-Type":"application/json","X-Tessil-Token":token},
  body:JSON.stringify({runner:String(i),state:state})});
 if(!a.ok)document.getElementById("error").textContent="management refused: "+a.status; refresh();}
function card(r,i,data){const c=el("div",{class:"card s-"+r.state,"data-runner":String(i)});
 const t=el("div",{class:"title"});t.append(el("span",{class:"name"},r.host+":"+r.port),
  el("span",{class:"badge s-"+r.state,"data-figure":"state","data-value":r.state},r.state));c.append(t);
 c.append(el("div",{class:"role"},r.role+", weight "+r.weight+(r.failing?"; failing: "+(FAILS.find(f=>f[0]===r.failing_with)||[0,r.failing_with])[1]:"")));
 c.append(el("div",{class:"since"},since(r,data.started)));
 const dl=el("dl");const counted=r.requests!==undefined;
 figure(dl,"in flight","in_flight",counted?r.in_flight:"-","requests");
 figure(dl,"requests","requests",counted?r.requests:"-","since the server started");
 figure(dl,"load","load",r.load,"part of its capacity it reported",(r.load*100).toFixed(1)+" %");
 figure(dl,"slow start","slow_start_share",r.slow_start_share,"part of its full share",(r.slow_start_share*100).toFixed(0)+" %");
 figure(dl,"idle","idle",counted?r.idle:"-","connections kept");
 figure(dl,"last check","last_check_outcome",r.last_check_outcome,r.last_check?when(r.last_check):"no check yet",
  r.last_check_outcome+(r.last_check?" ("+r.checks_failed+" of "+r.checks+" failed)":""));
 c.append(dl);
 if(counted){const h=track(i+" "+r.host+":"+r.port,r,data.now);const ch=el("div",{class:"charts"});
  const rate=h.rate.length?h.rate[h.rate.length-1]:null,lat=h.latency.length?h.latency[h.latency.length-1]:null;
  for(const [label,points,v,unit] of [["rate",h.rate,rate,"req/s"],["latency",h.latency,lat,"ms"]]){
   const b=el("div",{class:"chart"});b.append(el("span",{},label+" "+(v===null?"-":v.toFixed(1))+" "+unit));
   b.append(spark(points));ch.append(b);}
  c.append(ch);
  const f=el("div",{class:"fails"});f.append("failures since start: ");
  FAILS.forEach(([k,name],n)=>{const v=r.failures[k];if(n)f.append(", ");
   const b=el(v?"b":"span",{"data-figure":"failures."+k,"data-value":String(v)},String(v));f.append(b," "+name);});
  f.append("; mean latency "+(r.last_byte_seconds.count?(mean(r.last_byte_seconds)*1000).toFixed(1)+" ms":"-"));c.append(f);}
 if(data.token){const m=el("div",{class:"manage"});
  for(const [state,label] of [["enabled","Enable"],["draining","Drain"],["disabled","Disable"]]){
   const b=el("button",{type:"button"},label);b.disabled=r.state===state||(state==="enabled"&&!["draining","disabled"].includes(r.state));
   b.addEventListener("click",()=>manage(i,state,data.token));m.append(b);}
  c.append(m);}
 return c;}
function show(data){last=data;
 document.getElementById("version").textContent=data.version;
 document.getElementById("uptime").textContent=span(data.now-data.started);
 document.getElementById("balance").textContent=data.balance;
 document.getElementById("read").textContent=new Date(data.now*1000).toLocaleTimeString();
 const list=document.getElementById("runners");list.replaceChildren(...data.runners.map((r,i)=>card(r,i,data)));}
async function refresh(){clearTimeout(timer);
 try{const a=await fetch("?json",{cache:"no-store"});if(!a.ok)throw new Error("status "+a.status);
  show(await a.json());document.getElementById("error").textContent="";}
 catch(e){document.getElementById("error").textContent="cannot read the JSON: "+e.message;}
 finally{document.body.setAttribute("data-reads",String(Number(document.body.getAttribute("data-reads")||0)+1));
  if(document.getElementById("auto").checked)timer=setTimeout(refresh,1000*Number(document.getElementById("every").value));}}
const wanted=new URLSearchParams(location.hash.slice(1)).get("every");
if(wanted){const o=el("option",{},wanted);document.getElementById("every").append(o);o.selected=true;}
document.getElementById("auto").addEventListener("change",refresh);
document.getElementById("every").addEventListener("change",refresh);
legend();refresh();
</script></body></html>
)VIEW";

} // namespace

// Decides whether status_handler hands the request to view_handler; it is asked after manage_query
// and announce_query and before the "json" and "metrics" tests. The match is on the whole query,
// stricter than asks_for: "view" gives 1, while "view=", "view&x=1" and an empty query give 0 and
// end at the plain HTML page. The page's own setting does not need the query: its script reads
// "every" from the part of the address after '#', which a browser does not send to the server.
int view_query(const char *args) {
    // The null test has to come first, since a request may have no query and strcmp on a null
    // pointer is undefined. The && stops there and yields 0. The comparison is case-sensitive, so
    // "View" does not match either.
    return args && strcmp(args, "view") == 0;
}

/* The page holds no figure itself: it may be kept, for a while, by any cache;
 * its script is its own, and nothing else runs or loads in it. */
int view_handler(request_view *r) {
    // status_handler returns through this function before it reaches its own response_content_type
    // call, so the type must be set here. The charset agrees with the meta tag inside view_page;
    // change both together, or the header wins over the tag.
    response_content_type(r, "text/html; charset=utf-8");
    // A kept copy is harmless because the bytes are the same for every client and carry no token;
    // contrast status_handler, which sends "no-store" once its answer may hold one. The figures
    // stay fresh regardless, as the script fetches "?json" with cache "no-store" on each read. The
    // price is that for up to 60 seconds after view_page changes, a browser may still run the old
    // script against the new JSON, so renaming or dropping a JSON key the script reads can break
    // pages for that long. Anything specific to a client must not be put into view_page while this
    // header stands.
    response_header(r, "Cache-Control", "max-age=60", 0);
    // With default-src 'none', whatever the page uses has to be listed. The two 'unsafe-inline'
    // entries let its own script and style blocks work, since both are written into the page;
    // without them it would stay blank and unstyled. connect-src 'self' permits the script's
    // fetches of "?json" and "?manage". form-action and frame-ancestors do not fall back to
    // default-src, so they are spelled out; the management buttons are plain buttons with click
    // listeners and need no form. An image, a font or a script file added to the page would be
    // blocked until its source is listed here.
    response_header(r, "Content-Security-Policy",
                    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'",
                    0);
    // States the same framing rule as frame-ancestors for browsers that do not know that
    // directive; keep the two in step. status_handler sends the pair only to a client that may
    // manage, but here it goes to everyone: the Enable, Drain and Disable buttons appear only once
    // the JSON brings a token, which this function cannot foresee when it answers.
    response_header(r, "X-Frame-Options", "DENY", 0);
    // Comes after all the header calls and before the first byte of the body, the same order
    // status_handler keeps; a new header belongs above this line.
    response_send_header(r);
    // A request for the headers alone stops short of the body. sizeof counts the NUL that ends the
    // literal, and the - 1 keeps it off the wire: a literal of 3 characters has size 4 and would
    // send 3. This holds only while view_page is an array; declared as a pointer, sizeof would
    // give the pointer's size, and with 8-byte pointers just 7 bytes would go out. The text is the
    // page's own markup, so it is written as it stands, without put_escaped.
    if (!r->header_only) response_write(r, view_page, (int)sizeof view_page - 1);
    // The same result with or without a body, and status_handler passes it straight on. No
    // configuration is consulted on this path, so the page is delivered even when r->config is
    // null; trouble in reading the JSON shows up later, in the page's own error field.
    return HOST_OK;
}
