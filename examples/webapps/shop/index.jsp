<%@ page contentType="text/html;charset=UTF-8" %>
<%
    Integer views = (Integer) session.getAttribute("views");
    views = views == null ? 1 : views + 1;
    session.setAttribute("views", views);
%>
<html><head><title>The shop</title><link rel="stylesheet" href="style.css"></head><body>
<h1>The shop</h1>
<p>This JSP was compiled and run by <b><%= System.getProperty("tessil.name") %></b>, one of
two Tomcats behind the web server. Views of this page in your session: <b><%= views %></b>.</p>
<p>Your session id is <code><%= session.getId() %></code>: its first three characters name
the Tomcat that made it, so every later request goes back there.</p>
<% out.flush(); %>
<form method="post" action="<%= response.encodeURL("cart/add") %>">
  <label>Add to the cart: <input name="item" value="a teapot"></label>
  <button type="submit">Add</button>
</form>
<p><a href="<%= response.encodeURL("cart/") %>">See the cart</a> (a servlet keeping a counter in the session)</p>
</body></html>
